#pragma once
// Local-time stamps.

#include <QString>

QString timestamp_compact();  // "yyyyMMdd_HHmmss"
QString timestamp_full();     // "yyyy-MM-dd HH:mm:ss"
QString time_hms();           // "HH:mm:ss"
double epoch_seconds();       // seconds since 1970-01-01 UTC, microsecond resolution
