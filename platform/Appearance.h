#pragma once

// The desktop's colour scheme: dark or light. Read from the freedesktop settings portal
// ("org.freedesktop.appearance" "color-scheme") where the desktop publishes it, followed while it
// changes; light wherever the desktop says nothing (no bus, no portal, no preference).

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>

class QDBusMessage;
class QDBusServiceWatcher;

class Appearance : public QObject {
    Q_OBJECT
public:
    // Reads the setting at once (briefly blocking, so that the first frame is right), then follows
    // the portal's signals.
    explicit Appearance(QDBusConnection bus, QObject *parent = nullptr);
    ~Appearance() override;

    // The one instance over the session bus, made on first use.
    static Appearance &session();

    bool isDark() const { return m_isDark; }

Q_SIGNALS:
    void isDarkChanged(bool isDark);

private Q_SLOTS:
    void settingChanged(const QString &group, const QString &key, const QDBusVariant &value);

private:
    void read(bool wait);
    void readLater(const QString &method, quint64 generation);
    void take(const QDBusMessage &reply);
    void setDark(bool isDark);

    QDBusConnection m_bus;
    QDBusServiceWatcher *m_watcher = nullptr;
    bool m_isDark = false;
    // Answers to reads made before the portal last changed owner are not taken.
    quint64 m_readGeneration = 0;
};
