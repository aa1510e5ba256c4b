// The image processor of Qwen2-VL models: the bicubic resampler against the numpy version of
// the processors' 8-bit algorithm, smart resize, the config it reads, and hostile images.

#include "lm/model/ModelError.h"
#include "lm/vision/ImageError.h"
#include "lm/vision/QwenVisionConfig.h"
#include "lm/vision/Resample.h"

#include <stb/stb_image_write.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <unistd.h>

namespace {

using namespace lm::vision;
namespace fs = std::filesystem;

// The standard fixes the sequence mt19937 yields for a seed, so a case that fails here fails again
// with the same pixels. Each byte is the low 8 bits of one draw.
RgbImage noise(int64_t w, int64_t h, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> px(size_t(w * h * 3));
    for (auto& b : px)
        b = uint8_t(rng() & 0xFF);
    return rgbImage(w, h, std::move(px));
}

// The process id keeps test processes that run at the same time from overwriting each other's
// files. Within one process the same name gives the same path, so a test that reuses a name must
// be done with the earlier file.
fs::path tempPath(const std::string& name)
{
    return fs::temp_directory_path() / ("lm-vision-" + std::to_string(getpid()) + "-" + name);
}

// Binary PPM: a short text header, then the RGB bytes as they lie in memory. The stream closes
// when the function returns, so the bytes are on disk before the caller starts Python on the file.
void writePpm(const fs::path& path, const RgbImage& image)
{
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << image.width << " " << image.height << "\n255\n";
    out.write(reinterpret_cast<const char*>(image.pixels.data()), std::streamsize(image.pixels.size()));
}

TEST(VisionResample, MatchesTheNumpyResamplerByteForByte)
{
    struct Case {
        int64_t w, h, toW, toH;
    };
    // Shrinking (the filter widens), growing, one axis only, and odd ratios.
    for (const Case c : {Case{37, 23, 14, 9}, Case{9, 7, 30, 17}, Case{40, 30, 40, 13}, Case{33, 45, 56, 28},
                         Case{150, 96, 56, 84}}) {
        // The seed comes from the size, so the cases get different pixels: 37 x 23 gives 37 * 131
        // + 23 = 4870.
        const RgbImage in = noise(c.w, c.h, unsigned(c.w * 131 + c.h));
        const RgbImage out = resizeBicubic(in, c.toW, c.toH);
        const fs::path src = tempPath("in.ppm"), dst = tempPath("out.ppm");
        writePpm(src, in);
        // The script's folder goes on the module path so that it can be imported by name. The
        // shell gets this text inside double quotes, so the Python code must quote with single
        // ones.
        const std::string script = std::string("import sys; sys.path.insert(0, '") +
                                   fs::path(LM_VISION_REFERENCE_SCRIPT).parent_path().string() +
                                   "'); import vision_reference as v; img = v.read_ppm(sys.argv[1]); "
                                   "out = v.resize(img, int(sys.argv[3]), int(sys.argv[4])); "
                                   "open(sys.argv[2], 'wb').write(out.tobytes())";
        // With -c the first argument after the script is sys.argv[1]. The height goes before the
        // width because that is the order the reference resize takes them, while resizeBicubic
        // takes the width first.
        const std::string command = "/usr/bin/python3 -c \"" + script + "\" '" + src.string() + "' '" +
                                    dst.string() + "' " + std::to_string(c.toH) + " " + std::to_string(c.toW);
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        std::ifstream back(dst, std::ios::binary);
        std::vector<uint8_t> expected((std::istreambuf_iterator<char>(back)), {});
        fs::remove(src);
        fs::remove(dst);
        // The output file is bare pixels without a header, so 14 x 9 must give 14 * 9 * 3 = 378
        // bytes. The loop below indexes both buffers by this one size, so a mismatch has to stop
        // the test here.
        ASSERT_EQ(expected.size(), out.pixels.size());
        int64_t differing = 0;
        for (size_t i = 0; i < expected.size(); ++i)
            differing += expected[i] != out.pixels[i];
        EXPECT_EQ(differing, 0) << c.w << "x" << c.h << " -> " << c.toW << "x" << c.toH;
    }
}

TEST(VisionResample, KeepsAFlatImageFlatAndRefusesEmptyTargets)
{
    // An output pixel is a weighted sum of input pixels, so a flat image keeps its value 77 only
    // if the weights still sum to one after rounding, at the borders too.
    const RgbImage flat = rgbImage(13, 11, std::vector<uint8_t>(13 * 11 * 3, 77));
    for (auto [w, h] : {std::pair{5, 4}, std::pair{29, 31}}) {
        const RgbImage out = resizeBicubic(flat, w, h);
        for (uint8_t b : out.pixels)
            ASSERT_EQ(b, 77);
    }
    EXPECT_THROW(resizeBicubic(flat, 0, 5), ImageError);
    EXPECT_THROW(resizeBicubic(flat, 5, 100000), ImageError);
}

TEST(VisionPreprocess, SmartResizeKeepsTokensWithinTheLimits)
{
    struct Case {
        int64_t h, w, minPixels, maxPixels, wantH, wantW;
    };
    // Worked out for a factor of 28: 150 / 28 = 5.36 gives 5 * 28 = 140, and 250 / 28 = 8.93 gives
    // 252. For 1000 x 2000 both sides are divided by sqrt(2000000 / 50176) = 6.31 and rounded
    // down, 158 to 140 and 317 to 308. In the last case 1.5 and 2.5 both round to 2; rounding
    // halves up would make the width 84.
    for (const Case c : {
             Case{150, 250, 3136, 50176, 140, 252},   // nearest multiples
             Case{28, 28, 3136, 50176, 56, 56},       // grown to the minimum
             Case{1000, 2000, 3136, 50176, 140, 308}, // shrunk below the maximum
             Case{42, 70, 3136, 50176, 56, 56},       // halves round to even, as Python does
         }) {
        const ResizedSize s = smartResize(c.h, c.w, 28, c.minPixels, c.maxPixels);
        EXPECT_EQ(s.height, c.wantH) << c.h << "x" << c.w;
        EXPECT_EQ(s.width, c.wantW) << c.h << "x" << c.w;
    }
    // A one-pixel image is refused, not grown to the minimum as the 28 x 28 one above is.
    EXPECT_THROW(smartResize(1, 1, 28, 3136, 50176), ImageError);
    EXPECT_THROW(smartResize(28, 6000, 28, 3136, 50176), ImageError); // aspect ratio past 200
}

const char* kVision = R"({"depth":2,"hidden_size":32,"intermediate_size":48,"num_heads":2,
    "out_hidden_size":64,"patch_size":14,"spatial_merge_size":2,"temporal_patch_size":2,"window_size":112})";
// A mean and deviation of 0.5 map bytes 0 to 255 onto -1 to 1, which the patch test below inverts
// to read pixel values back.
const char* kPreprocessor = R"({"min_pixels":3136,"max_pixels":50176,"patch_size":14,"merge_size":2,
    "temporal_patch_size":2,"image_mean":[0.5,0.5,0.5],"image_std":[0.5,0.5,0.5],"resample":3})";

TEST(VisionPreprocess, ConfigRefusesMissingAndAbsurdValues)
{
    const QwenVisionConfig ok = QwenVisionConfig::fromJson("qwen2_5_vl", kVision, kPreprocessor);
    // 14 pixels a patch times 2 patches a merge side.
    EXPECT_EQ(ok.factor(), 28);
    EXPECT_EQ(ok.maxPixels, 50176);

    // The texts are borrowed pointers, so whatever they point into must outlive the loop. The
    // expected word shows that the config was refused for the intended reason and not for some
    // other field.
    struct Case {
        const char* vision;
        const char* preprocessor;
        const char* named; // a word the error must hold
    };
    // A named string, because the case below keeps its c_str() and a temporary would be gone by
    // the time it is read.
    const std::string noMax = R"({"min_pixels":3136,"patch_size":14})";
    // Some values are wrong only beside others: a maximum of 100 lies below the minimum of 3136,
    // and 3 heads do not divide a hidden size of 32. 15680000 pixels make 15680000 / 784 = 20000
    // image tokens, refused by a count of tokens and not of pixels.
    for (const Case c : {
             Case{kVision, "", "preprocessor_config.json"},
             Case{kVision, noMax.c_str(), "max_pixels"},
             Case{kVision, R"({"min_pixels":3136,"max_pixels":0})", "max_pixels"},
             Case{kVision, R"({"min_pixels":3136,"max_pixels":100})", "max_pixels"},
             Case{kVision, R"({"min_pixels":3136,"max_pixels":50176,"patch_size":-14})", "patch_size"},
             Case{kVision, R"({"min_pixels":3136,"max_pixels":50176,"patch_size":100000})", "patch_size"},
             Case{kVision, R"({"min_pixels":3136,"max_pixels":999999999999})", "max_pixels"},
             Case{kVision, R"({"min_pixels":3136,"max_pixels":15680000})", "image tokens"},
             Case{kVision, R"({"min_pixels":3136,"max_pixels":50176,"image_std":[0.5,0,0.5]})", "image_std"},
             Case{kVision, R"({"min_pixels":3136,"max_pixels":50176,"resample":2})", "resampling"},
             Case{R"({"num_heads":2,"hidden_size":32})", kPreprocessor, "depth"},
             Case{R"({"depth":2,"num_heads":3,"hidden_size":32,"intermediate_size":8,"out_hidden_size":8})",
                  kPreprocessor, "heads"},
         }) {
        // The failure line is reached only when the config was accepted. An exception of another
        // type is not caught here and fails the test through gtest.
        try {
            QwenVisionConfig::fromJson("qwen2_5_vl", c.vision, c.preprocessor);
            ADD_FAILURE() << "accepted " << c.vision << " / " << c.preprocessor;
        } catch (const lm::ModelError& e) {
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
        }
    }
}

TEST(VisionPreprocess, PatchesFollowTheMergeBlocks)
{
    QwenVisionConfig c = QwenVisionConfig::fromJson("qwen2_5_vl", kVision, kPreprocessor);
    // 56 x 84: no resize, 4 x 6 patches. Each pixel's value says where it came from.
    std::vector<uint8_t> px(56 * 84 * 3);
    // Tens hold the patch row, units the patch column and hundreds the channel. The largest value
    // is 30 + 5 + 200 = 235, so nothing wraps in a byte.
    for (int64_t y = 0; y < 56; ++y)
        for (int64_t x = 0; x < 84; ++x)
            for (int64_t ch = 0; ch < 3; ++ch)
                px[size_t((y * 84 + x) * 3 + ch)] = uint8_t((y / 14) * 10 + (x / 14) + ch * 100);
    const QwenImagePatches p = preprocessQwenImage(rgbImage(84, 56, std::move(px)), c);
    ASSERT_EQ(p.gridH, 4);
    ASSERT_EQ(p.gridW, 6);
    EXPECT_EQ(p.tokens(2), 6);
    // Floats in one patch: 3 channels, 2 frames, 14 x 14 pixels, 1176 in all.
    const int64_t row = 3 * 2 * 14 * 14;
    // Reads the first pixel of a channel in a patch. A channel's two frames lie together, so the
    // next channel starts 2 * 196 floats on; the rounding takes up the float error of undoing the
    // normalization.
    auto valueAt = [&](int64_t patch, int64_t ch) {
        const float v = p.patches.data<float>()[patch * row + ch * 2 * 196];
        return int(std::lround((v * 0.5f + 0.5f) * 255.0f));
    };
    // Patch 2 is the first of the second row of the first 2x2 block: patch row 1, column 0.
    // Patch 4 starts the second block: row 0, column 2.
    EXPECT_EQ(valueAt(0, 0), 0);
    // Plain row order would put column 2 of the top row here and give 2, and 4 for patch 4.
    EXPECT_EQ(valueAt(2, 0), 10);
    EXPECT_EQ(valueAt(4, 0), 2);
    EXPECT_EQ(valueAt(4, 2), 202);
    // Both frames of a still image are the same picture.
    EXPECT_EQ(p.patches.data<float>()[3 * row + 0], p.patches.data<float>()[3 * row + 196]);
}

std::string fileBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(VisionImage, DecodesFilesAndRefusesBrokenOrHugeOnes)
{
    const RgbImage img = noise(40, 30, 7);
    const fs::path jpg = tempPath("a.jpg"), png = tempPath("a.png");
    // JPEG loses detail, so only its width is compared below, while the lossless PNG must give
    // back the exact pixels.
    ASSERT_TRUE(stbi_write_jpg(jpg.c_str(), 40, 30, 3, img.pixels.data(), 90));
    ASSERT_TRUE(stbi_write_png(png.c_str(), 40, 30, 3, img.pixels.data(), 40 * 3));
    const std::string jpeg = fileBytes(jpg), pngBytes = fileBytes(png);
    fs::remove(jpg);
    fs::remove(png);

    const RgbImage decoded = decodeImage(pngBytes);
    EXPECT_EQ(decoded.width, 40);
    EXPECT_EQ(decoded.height, 30);
    EXPECT_EQ(decoded.pixels, img.pixels);
    EXPECT_EQ(decodeImage(jpeg).width, 40);

    // Headers that claim 20000 x 20000 pixels: refused before anything is decoded.
    std::string hugePng = pngBytes;
    // In a PNG the width is at byte 16 and the height at byte 20, after the 8-byte signature and
    // the first chunk's length and type. Both are big-endian: 20000 is 78 * 256 + 32.
    for (size_t i : {16, 20}) {
        hugePng[i] = 0, hugePng[i + 1] = 0;
        hugePng[i + 2] = char(20000 >> 8), hugePng[i + 3] = char(20000 & 0xFF);
    }
    std::string hugeJpeg = jpeg;
    const size_t frame = hugeJpeg.find("\xFF\xC0");
    ASSERT_NE(frame, std::string::npos);
    // After the two marker bytes come two of length and one of precision, so the height is at
    // offset 5 and the width at 7, both big-endian.
    for (size_t i : {frame + 5, frame + 7})
        hugeJpeg[i] = char(20000 >> 8), hugeJpeg[i + 1] = char(20000 & 0xFF);
    struct Case {
        std::string bytes;
        const char* named;
    };
    for (const Case& c :
         {Case{jpeg.substr(0, jpeg.size() / 2), "truncated"}, Case{pngBytes.substr(0, 60), "image"},
          Case{hugePng, "larger"}, Case{hugeJpeg, "larger"}, Case{"", "empty"},
          Case{"not an image at all", "image"}}) {
        try {
            decodeImage(c.bytes);
            ADD_FAILURE() << "decoded " << c.bytes.size() << " bytes";
        } catch (const ImageError& e) {
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
        }
    }
    // 4 x 4 pixels need 48 bytes, not 10.
    EXPECT_THROW(rgbImage(4, 4, std::vector<uint8_t>(10)), ImageError);
    EXPECT_THROW(rgbImage(20000, 20000, {}), ImageError);
    EXPECT_THROW(decodeImageFile(tempPath("missing.png")), ImageError);
}

} // namespace
