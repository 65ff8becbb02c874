#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

// Reads the fields of one JSON record and decides, in one place, what makes it unreadable: a
// required key that is missing, null or of the wrong type, or an optional key of the wrong type.
// A missing or null optional key is "no value". The first fault is kept for the error text.
class JsonFields {
public:
    explicit JsonFields(const QJsonObject &object) : m_object(object) {}

    QString text(const QString &key);
    bool flag(const QString &key);
    QStringList textList(const QString &key);
    double number(const QString &key);
    QJsonObject object(const QString &key);
    std::optional<QString> optionalText(const QString &key);
    // Standard Base64 with padding; any other text is the wrong type.
    std::optional<QByteArray> optionalBytes(const QString &key);

    // Marks the record unreadable for a reason found outside this reader (a bad time text).
    void fail(const QString &reason);

    bool ok() const { return !m_error; }
    const std::optional<QString> &error() const { return m_error; }

private:
    QJsonValue required(const QString &key, QJsonValue::Type type);
    QJsonValue optional(const QString &key, QJsonValue::Type type);

    QJsonObject m_object;
    std::optional<QString> m_error;
};

// The top-level object of a JSON document, or the reason there is none.
struct JsonDocumentObject {
    QJsonObject object;
    std::optional<QString> error;
};
JsonDocumentObject parseJsonObject(const QByteArray &document);

// Base64 text as the records write it.
QString toBase64Text(const QByteArray &bytes);
