/*
 * Runs the built tiny-model-gen program through the shell and checks its exit status, its two
 * output streams and the folder it leaves. One test passes many options at once and looks for them
 * in config.json; the other goes through bad command lines and expects status 2, a telling message
 * and no config.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "TempFolder.h"

namespace fs = std::filesystem;
using tiny_models::testing::read_all;
using tiny_models::testing::TempFolder;

namespace {

struct RunResult {
  int status;
  std::string out;
  std::string err;
};

// Both streams go to files inside tmp, so a second run with the same folder overwrites the first
// one's output. args is pasted into the shell line as it stands, so callers quote their own paths.
RunResult run(const TempFolder& tmp, const std::string& args) {
  const std::string command = std::string("'") + TINY_MODEL_GEN + "' " + args + " >'" +
                              (tmp / "stdout").string() + "' 2>'" + (tmp / "stderr").string() + "'";
  const int raw = std::system(command.c_str());
  // A program ended by a signal has no exit code and is reported as -1, which matches neither
  // expected status.
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_all(tmp / "stdout"), read_all(tmp / "stderr")};
}

TEST(CommandLine, WritesTheFolderItIsAskedFor) {
  TempFolder tmp;
  const fs::path out = tmp / "m";
  const RunResult r = run(tmp,
                          "--family llama --hidden 128 --heads 4 --kv-heads 4 --layers 1 "
                          "--intermediate 256 --bits 8 --group-size 128 --untied --seed 3 "
                          "--dtype float16 --llama3-rope-scaling --shards 2 --merges 20 --out '" +
                              out.string() + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find((out / "model-00002-of-00002.safetensors").string()), std::string::npos);
  const auto config = nlohmann::json::parse(read_all(out / "config.json"));
  EXPECT_EQ(config["model_type"], "llama");
  EXPECT_EQ(config["hidden_size"], 128);
  EXPECT_EQ(config["num_key_value_heads"], 4);
  EXPECT_EQ(config["num_hidden_layers"], 1);
  EXPECT_EQ(config["torch_dtype"], "float16");
  EXPECT_EQ(config["tie_word_embeddings"], false);
  EXPECT_EQ(config["quantization"]["group_size"], 128);
  EXPECT_EQ(config["rope_scaling"]["rope_type"], "llama3");
  // 256 byte symbols, 20 merges and 5 added tokens.
  EXPECT_EQ(config["vocab_size"], 256 + 20 + 5);
}

TEST(CommandLine, BadArgumentsExitWithAMessageAndWriteNothing) {
  const struct {
    const char* args;
    const char* message;
  } cases[] = {
      {"", "--out is required"},
      {"--family mistral", "unknown model family \"mistral\""},
      {"--hidden 6x4", "--hidden needs a number"},
      {"--seed -1", "--seed needs a number"},
      {"--dtype int8", "--dtype must be"},
      {"--bits 4 --group-size 100", "group size must be"},
      {"--frobnicate 1", "unknown option --frobnicate"},
      {"--layers", "--layers needs a value"},
  };
  for (const auto& c : cases) {
    TempFolder tmp;
    // The empty case leaves --out away, since its absence is the error wanted there.
    const std::string out = std::string(c.args).empty() ? "" : " --out '" + (tmp / "m").string() + "'";
    // --out comes first so that "--layers" ends the line and really lacks a value.
    const RunResult r = run(tmp, out + " " + c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
    EXPECT_FALSE(fs::exists(tmp / "m" / "config.json")) << c.args;
  }
}

}  // namespace
