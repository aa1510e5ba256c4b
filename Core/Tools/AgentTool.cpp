/*
 * Describes the assistant's tools to the model as Markdown. Each concrete tool supplies a name, a
 * description and a parameter list through virtual methods, and AgentTool::definition() joins them
 * into one section, which ToolManager places in the tool prompt. The texts here are therefore read
 * by the model itself, and rewording one changes what the model is told.
 */
#include "AgentTool.h"

QString ToolParameter::typeRawValue(ParameterType type)
{
    switch (type) {
    case ParameterType::string:
        return QStringLiteral("string");
    case ParameterType::number:
        return QStringLiteral("number");
    case ParameterType::boolean:
        return QStringLiteral("boolean");
    case ParameterType::array:
        return QStringLiteral("array");
    case ParameterType::object:
        return QStringLiteral("object");
    }
    // Reached only by a value outside the enum. With no default case, compilers can warn when a
    // new type is added without its text.
    return {};
}

std::optional<ToolParameter::ParameterType> ToolParameter::typeFromRawValue(const QString& raw)
{
    // The types are listed by hand, so a new one must be added here too or its text gives nullopt.
    // The match is exact: "number" is found, "Number" is not.
    for (ParameterType t : {ParameterType::string, ParameterType::number, ParameterType::boolean,
                            ParameterType::array, ParameterType::object}) {
        if (typeRawValue(t) == raw)
            return t;
    }
    return std::nullopt;
}

QString AgentTool::definition() const
{
    // Each piece ends with a newline, which generateToolPrompt() relies on to keep a blank line
    // between sections. A tool without parameters ends after its description.
    QString text = QStringLiteral("### ") + name() + u'\n' + description() + u'\n';
    const QList<ToolParameter> params = parameters();
    if (!params.isEmpty()) {
        text += QStringLiteral("Parameters:\n");
        for (const ToolParameter& p : params) {
            // For the calculator's first parameter this begins "- `expression` (string)
            // (required): Math expression".
            text += QStringLiteral("- `") + p.name + QStringLiteral("` (") +
                    ToolParameter::typeRawValue(p.type) + QStringLiteral(") ") +
                    (p.required ? QStringLiteral("(required)") : QStringLiteral("(optional)")) +
                    QStringLiteral(": ") + p.description + u'\n';
        }
    }
    return text;
}

using PT = ToolParameter::ParameterType;

QString VisionTool::name() const
{
    return QStringLiteral("vision");
}
QString VisionTool::description() const
{
    return QStringLiteral(
        "Analyze images using OCR. Can extract text, parse receipts, and identify document types.");
}
QList<ToolParameter> VisionTool::parameters() const
{
    // Entries are filled by position: name, type, description, required.
    return {
        {QStringLiteral("image_data"), PT::string, QStringLiteral("Base64-encoded image data"), true},
        {QStringLiteral("task"), PT::string,
         QStringLiteral("Analysis task: 'ocr' (extract text), 'receipt' (parse receipt), 'auto' (detect and "
                        "analyze)"),
         false}};
}

QString FileUploadTool::name() const
{
    // The model sees this name, while ToolManager registers the same tool under the key
    // "file_upload"; the two are separate texts.
    return QStringLiteral("file_read");
}
QString FileUploadTool::description() const
{
    return QStringLiteral(
        "Read and extract text from uploaded files (PDF, TXT, DOCX). Returns the file content for analysis.");
}
QList<ToolParameter> FileUploadTool::parameters() const
{
    // Chunks count from 0, so 0 asks for the first one, and leaving the parameter out asks for the
    // whole content.
    return {{QStringLiteral("file_url"), PT::string, QStringLiteral("Local file URL path"), true},
            {QStringLiteral("chunk_index"), PT::number,
             QStringLiteral("For large files, which chunk to read (0-indexed). Omit for full content."),
             false}};
}

QString CalculatorTool::name() const
{
    return QStringLiteral("calculator");
}
QString CalculatorTool::description() const
{
    return QStringLiteral(
        "Calculate mathematical expressions or convert units. Use for any math, percentages, "
        "unit conversions (length, weight, temperature, currency estimate).");
}
QList<ToolParameter> CalculatorTool::parameters() const
{
    return {{QStringLiteral("expression"), PT::string,
             QStringLiteral("Math expression (e.g., '15 * 23', '100 / 4 + 5', 'sqrt(144)', '20% of 150')"),
             true},
            {QStringLiteral("convert"), PT::string,
             QStringLiteral("Optional unit conversion (e.g., '100 km to miles', '72 F to C', '5 kg to lbs')"),
             false}};
}
