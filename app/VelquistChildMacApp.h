#pragma once

// The application scene: the windows showing the content view, their command menus and About
// panel, and the reactions of the scene's window to its first showing and to enrollment.

#include "app/AppDelegate.h"
#include "app/Theme.h"
#include "app/ViewSupport.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickWindow>

class VelquistChildMacApp : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString applicationName READ applicationName CONSTANT)
    Q_PROPERTY(QString applicationVersion READ applicationVersion CONSTANT)
    Q_PROPERTY(QString credits READ credits CONSTANT)
    // Which screen the content view shows: the home screen once the device is enrolled. It follows
    // AppState.isEnrolled only after the scene has reacted to the new value, so that a process
    // that hands over to the launch agent at enrollment never starts the home screen.
    Q_PROPERTY(bool showsHome READ showsHome NOTIFY showsHomeChanged)
public:
    // `terminate` asks the application to end; the platform then runs the delegate's
    // applicationWillTerminate().
    VelquistChildMacApp(AppServices services, std::function<void()> terminate, QObject *parent = nullptr);
    ~VelquistChildMacApp() override;

    AppDelegate &appDelegate() { return m_appDelegate; }
    // What the screens compute and call besides the state objects; tests give it their clock.
    ViewSupport &viewSupport() { return m_viewSupport; }
    // The screens' look, light until told to follow the desktop.
    Theme &theme() { return m_theme; }

    // Runs the launch: the delegate's two launch steps, then the scene opens its window; from then
    // on the delegate acts on reopen requests.
    void launch();

    // The window the scene opened at launch, while it exists.
    QQuickWindow *sceneWindow() const { return m_sceneWindow; }

    // About panel texts.
    QString applicationName() const;
    QString applicationVersion() const;
    QString credits() const;

    bool showsHome() const { return m_showsHome; }

signals:
    void showsHomeChanged();

private:
    enum class WindowKind {
        scene, // the scene's own window: resizable from 480 x 580, with the scene's reactions
        main,  // made when no window is left: fixed 480 x 620
    };
    QQuickWindow *createWindow(WindowKind kind);
    void contentAppeared();
    void enrollmentValueArrived(bool isEnrolled);
    void isEnrolledPublished();

    AppServices m_services;
    Theme m_theme;
    QQmlEngine m_engine;
    ViewSupport m_viewSupport;
    AppDelegate m_appDelegate;
    QList<QPointer<QQuickWindow>> m_windows;
    QPointer<QQuickWindow> m_sceneWindow;
    // The scene's window content has come on screen: from then on, while that window lives, every
    // value of AppState.isEnrolled reaches enrollmentValueArrived().
    bool m_sceneReacts = false;
    bool m_showsHome = false;
};
