#pragma once
// What an archive holds: one record per entry, in the archive's own order.
#include <string>

#include "archive/kind.hpp"
#include "lib/command.hpp"

namespace tarnel::archive {

// The entries of a local archive file as a JSON array of
// {name, is_dir, size, packed, modified}, written as text entry by entry (an
// archive may hold millions). Throws CommandError with the text the page
// shows.
JsonText archive_open(const std::string& path, Kind kind, Compression compression, const std::string& stem);

// "YYYY-MM-DD HH:MM" of seconds since 1970 in UTC (proleptic Gregorian).
std::string utc_minutes_text(std::int64_t seconds);

}  // namespace tarnel::archive
