/*
 * Answers questions about optional fields, where an empty optional simply compares unequal to a
 * value.
 */
#include "core/Models.h"

bool CheckinResponse::isSuccessful() const
{
    if (success == true)
        return true;
    return status == QStringLiteral("ok") || status == QStringLiteral("success");
}

QString StoredDeviceInfo::effectiveUpgradeState() const
{
    return upgradeState.value_or(QStringLiteral("legacy"));
}
