#pragma once

// The setter of a published property: it stores the value and notifies observers every time it is
// called, also with an unchanged value, as observers of published properties expect. Anything after
// the type runs after the notification (a derived property's own notification).
#define VELQUIST_PUBLISHED_SETTER(Class, setter, field, signal, Type, ...)                                  \
    void Class::setter(Type value)                                                                         \
    {                                                                                                      \
        field = value;                                                                                     \
        Q_EMIT signal();                                                                                   \
        __VA_ARGS__                                                                                        \
    }
