/*
 * Formats the current local time in three fixed patterns and reads the system clock as fractional
 * seconds.
 */
#include "common/time_text.h"

#include <QDateTime>

#include <chrono>

QString timestamp_compact()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss"));
}

QString timestamp_full()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString time_hms()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss"));
}

double epoch_seconds()
{
    using namespace std::chrono;
    // Counted in whole microseconds before the division, so 1500000 becomes 1.5.
    const auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    return static_cast<double>(us) / 1e6;
}
