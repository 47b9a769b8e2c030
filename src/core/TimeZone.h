// Serialised access to the TZ database.
//
// The database loads zones and their transitions lazily, and that loading is not safe for concurrent first
// use; every lookup of the project goes through these functions, which share one lock with the time
// formatting of core/Time. The zone pointers stay valid for the life of the process. Safe from any thread.
#pragma once

#include <string_view>

#include <date/tz.h>

namespace brasklet {

// The process's local zone, read once: the zone named by the TZ variable (":Europe/Berlin" and
// "/usr/share/zoneinfo/Europe/Berlin" too; empty or unknown is UTC), else the one /etc/localtime names. Null
// means UTC (also when there is no TZ database).
const date::time_zone* LocalTimeZone();
// The named IANA zone; null when the name is unknown.
const date::time_zone* LocateTimeZone(std::string_view name);
// The offset period around a point in time, or around a wall-clock time of the zone (which may fall into a
// skipped hour or a repeated one). A null zone is UTC.
date::sys_info TimeZoneInfo(const date::time_zone* zone, date::sys_seconds t);
date::local_info TimeZoneInfo(const date::time_zone* zone, date::local_seconds t);

}  // namespace brasklet
