/*
 * Turns a PDF's extracted metadata into a file description with a fresh id, so staging the same
 * file twice gives two distinct entries.
 */
#include "PdfStaging.h"

#include "Core/Documents/PDFExtractor.h"

std::optional<FileMetadata> readStagedPdf(const QString& path)
{
    std::optional<PdfMetadata> pdf = PDFExtractor::extractMetadata(path);
    if (!pdf)
        return std::nullopt;
    return FileMetadata{QUuid::createUuid(), pdf->filename,     pdf->pageCount,
                        pdf->fileSize,       "application/pdf", std::move(pdf->thumbnail)};
}
