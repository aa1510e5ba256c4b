/*
 * Defines what a tool tells the model about itself: a name, a description and typed parameters.
 * definition() is shared by all tools and reads them through the virtual methods, so a new tool
 * only overrides these three. The interface describes tools and has no call that runs one.
 */
#pragma once

#include <QList>
#include <QString>

#include <optional>

// The tools build this as an aggregate by position, so reordering the fields or adding a
// constructor affects their parameter lists.
struct ToolParameter {
    enum class ParameterType { string, number, boolean, array, object };

    QString name;
    ParameterType type = ParameterType::string;
    QString description;
    bool required = false;

    static QString typeRawValue(ParameterType type);
    // Gives nullopt for a text that is no type, so the caller can tell it from a real one.
    static std::optional<ParameterType> typeFromRawValue(const QString& raw);
};

// A tool described to the model in the tool prompt.
class AgentTool {
public:
    virtual ~AgentTool() = default;
    virtual QString name() const = 0;
    virtual QString description() const = 0;
    virtual QList<ToolParameter> parameters() const = 0;

    // The tool's Markdown section of the prompt.
    QString definition() const;
};

class VisionTool : public AgentTool {
public:
    QString name() const override;
    QString description() const override;
    QList<ToolParameter> parameters() const override;
};

class FileUploadTool : public AgentTool {
public:
    QString name() const override;
    QString description() const override;
    QList<ToolParameter> parameters() const override;
};

class CalculatorTool : public AgentTool {
public:
    QString name() const override;
    QString description() const override;
    QList<ToolParameter> parameters() const override;
};
