#pragma once

// What an application state stands on, all of it the test's own: a temporary defaults file, an
// in-memory keychain, a scripted process runner, a real API client over them and manual time.
// For tests that link the core library.

#include "Fakes.h"
#include "core/AppState.h"
#include "core/KeychainService.h"
#include "core/NetworkService.h"
#include "platform/UserDefaults.h"

#include <QTemporaryDir>
#include <QThreadPool>

#include <memory>

class StateEnvironment {
public:
    // Work the state started on the utility queue (the resolver read) still uses the fakes below.
    ~StateEnvironment() { QThreadPool::globalInstance()->waitForDone(); }

    std::unique_ptr<AppState> makeState(AppStateForwards forwards = {})
    {
        return std::make_unique<AppState>(network, keychainService, defaults, timers, clock, forwards);
    }

    QTemporaryDir dir;
    UserDefaults defaults{dir.filePath("defaults.ini")};
    FakeKeychain keychain;
    KeychainService keychainService{keychain};
    FakeProcessRunner processes;
    NetworkService network{defaults, keychainService, processes};
    ManualClock clock;
    ManualTimerFactory timers{&clock};
};
