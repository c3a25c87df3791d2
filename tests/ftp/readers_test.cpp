// The three listing-line readers, line by line.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "ftp/listing.hpp"

namespace tarnel::ftp {
namespace {

using namespace std::chrono;
using namespace std::string_literals;

// Picks which of the three readers a case's line is given to.
enum class Reader { Mlsd, Long, Dos };

// What a reader must give; name empty: the line is rejected.
struct Case {
  Reader reader;
  std::string line;
  std::string name;
  // The letter each FtpEntryKind is turned into below. Any kind other than Folder or Link counts
  // as 'f'.
  char kind = 'f';  // 'f' file, 'd' folder, 'l' link
  std::string target;
  std::uint64_t size = 0;
  // The expected time as show_time writes it. The default is the epoch, which a line that gives no
  // time must produce.
  std::string modified = "1970-01-01 00:00:00";
  // Empty where the line gives no number or one that does not fit 32 bits. For example, 4294967296
  // (2^32) gives nothing.
  std::optional<std::uint32_t> uid, gid;
  // Nine letters in rwx order for owner, group and others, with '-' for each bit that is off.
  std::string perms = "---------";
};

// A fixed present for the dates without a year: 2 January 2025, 10:00 UTC.
SysSeconds present() { return sys_days{2025y / January / 2} + hours{10}; }

// Writes the time as "YYYY-MM-DD HH:MM:SS" by splitting it into the day and the time within that
// day. Any part below a second is added as its raw tick count, without padding. So MLSD's
// "120000.5" is expected as "12:00:00.500000000".
std::string show_time(SysTime t) {
  auto secs = floor<seconds>(t);
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss hms{secs - day};
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02u-%02u %02ld:%02ld:%02ld", int(ymd.year()), unsigned(ymd.month()),
           unsigned(ymd.day()), long(hms.hours().count()), long(hms.minutes().count()),
           long(hms.seconds().count()));
  std::string out = buf;
  auto frac = (t - secs).count();
  if (frac) out += "." + std::to_string(frac);
  return out;
}

std::string show_perms(const std::array<bool, 9>& p) {
  std::string out;
  // i % 3 picks r, w or x for the position within each group of three. For example, a mode of 0644
  // gives "rw-r--r--".
  for (int i = 0; i < 9; ++i) out += p[i] ? "rwx"[i % 3] : '-';
  return out;
}

// Sends the line to the chosen reader. Only the long form is given the fixed present, since only
// it has dates without a year.
std::optional<FtpListEntry> run(const Case& c) {
  switch (c.reader) {
    case Reader::Mlsd: return read_mlsd_line(c.line);
    case Reader::Long: return read_long_line(c.line, present());
    case Reader::Dos: return read_dos_line(c.line);
  }
  // Reached only if the reader holds a value outside the enum.
  return std::nullopt;
}

TEST(FtpReaders, LinesGiveTheirEntriesOrAreRejected) {
  const std::string reject;
  // Worked examples. "-rwsr-Sr-T" gives "rwxr--r--": 's' stands for x being set, while 'S' and 'T'
  // stand for x being unset. "jan 3 8:05", read on 2 January 2025, is one day ahead, so it stays
  // in 2025. "Dec 31 23:59" would be nearly a year ahead, so it falls in 2024. An ACL '+' after
  // the mode, a block device and a DOS line given to the long reader are all rejected.
  const Case cases[] = {
      // MLSD: facts in any case, unknown facts ignored.
      {Reader::Mlsd, "type=file;size=11;modify=20240105120000;unix.mode=0644;unix.uid=1000;unix.gid=1000;perm=r; notes.txt",
       "notes.txt", 'f', "", 11, "2024-01-05 12:00:00", 1000, 1000, "rw-r--r--"},
      {Reader::Mlsd, "Type=DIR;MODIFY=20240105120000.5; www", "www", 'd', "", 0, "2024-01-05 12:00:00.500000000"},
      {Reader::Mlsd, "type=link; current", "current", 'l'},
      {Reader::Mlsd, "size=+12; no-type", "no-type", 'f', "", 12},
      {Reader::Mlsd, "type=file;unix.uid=web;unix.gid=4294967296;unix.mode=755; run.sh", "run.sh", 'f', "", 0,
       "1970-01-01 00:00:00", std::nullopt, std::nullopt, "rwxr-xr-x"},
      // The mode as Python's octal literal (pyftpdlib once asked for it).
      {Reader::Mlsd, "type=file;unix.mode=0o600; key.pem", "key.pem", 'f', "", 0, "1970-01-01 00:00:00",
       std::nullopt, std::nullopt, "rw-------"},
      {Reader::Mlsd, " a name after a space", "a name after a space"},
      {Reader::Mlsd, "type=file; spaced ; name", "spaced ; name"},
      {Reader::Mlsd, "type=dir; ...", "...", 'd'},
      // The listed folder and its parent, under any name.
      {Reader::Mlsd, "type=cdir; .", reject},
      {Reader::Mlsd, "type=pdir; ..", reject},
      {Reader::Mlsd, "type=cdir;modify=20240105120000; /www", reject},
      {Reader::Mlsd, "type=CDIR; www", reject},
      // Links as Unix servers mark them, with or without a target.
      {Reader::Mlsd, "type=OS.unix=slink:/srv/target; lnk", "lnk", 'l', "/srv/target"},
      {Reader::Mlsd, "type=os.UNIX=symlink;unique=801g2; lnk", "lnk", 'l'},
      {Reader::Mlsd, "type=OS.unix=slink; lnk", "lnk", 'l'},
      {Reader::Mlsd, "type=OS.unix=slinky; lnk", reject},
      {Reader::Mlsd, "type=OS.unix=blkdev; dev", reject},
      {Reader::Mlsd, "type=file;size=abc; x", reject},
      {Reader::Mlsd, "type=file;size=18446744073709551616; x", reject},
      {Reader::Mlsd, "type=file;size=; x", reject},
      {Reader::Mlsd, "type=file;modify=2024010512; x", reject},
      {Reader::Mlsd, "type=file;modify=20241301000000; x", reject},
      {Reader::Mlsd, "type=file;modify=20240105120000.; x", reject},
      {Reader::Mlsd, "type=file;unix.mode=12345; x", reject},
      {Reader::Mlsd, "type=file;unix.mode=0689; x", reject},
      {Reader::Mlsd, "type=file;unix.mode=0o; x", reject},
      {Reader::Mlsd, "no separator here", reject},
      {Reader::Mlsd, "type=file; ", reject},
      {Reader::Mlsd, "type=file; a/b", reject},
      {Reader::Mlsd, "type=file; ..", reject},
      {Reader::Mlsd, "type=file; a\0b"s, reject},
      // Long form.
      {Reader::Long, "lrwxrwxrwx 1 1000 1000 11 Jan 5 2023 www -> public_html", "www", 'l', "public_html", 11,
       "2023-01-05 00:00:00", 1000, 1000, "rwxrwxrwx"},
      {Reader::Long, "drwxr-xr-x   2 web web 4096 Mar  3  2024 my folder", "my folder", 'd', "", 4096,
       "2024-03-03 00:00:00", std::nullopt, std::nullopt, "rwxr-xr-x"},
      {Reader::Long, "-rw-r--r-- 1 ftp ftp 5 Dec 31 23:59 old.txt", "old.txt", 'f', "", 5, "2024-12-31 23:59:00",
       std::nullopt, std::nullopt, "rw-r--r--"},
      {Reader::Long, "-rw-r--r-- 1 0 0 5 jan 3 8:05 soon.txt", "soon.txt", 'f', "", 5, "2025-01-03 08:05:00", 0, 0,
       "rw-r--r--"},
      {Reader::Long, "-rw-r--r-- 1 0 0 5 Jan 1 2024 a -> b", "a -> b", 'f', "", 5, "2024-01-01 00:00:00", 0, 0,
       "rw-r--r--"},
      {Reader::Long, "-rw-r--r-- 1 0 0 5 Jan 1 2024 two  spaces ", "two  spaces ", 'f', "", 5,
       "2024-01-01 00:00:00", 0, 0, "rw-r--r--"},
      // The name starts after the one space that follows the date.
      {Reader::Long, "-rw-r--r-- 1 0 0 5 Jan 1 2024  lead.txt", " lead.txt", 'f', "", 5, "2024-01-01 00:00:00", 0, 0,
       "rw-r--r--"},
      {Reader::Long, "-rw-r--r-- 1 0 0 5 Jan  1 08:05   three ", "  three ", 'f', "", 5, "2025-01-01 08:05:00", 0,
       0, "rw-r--r--"},
      {Reader::Long, "lrwxrwxrwx 1 0 0 5 Jan 1 2024  sp -> t", " sp", 'l', "t", 5, "2024-01-01 00:00:00", 0, 0,
       "rwxrwxrwx"},
      {Reader::Long, "-rwsr-Sr-T 1 4294967296 0 5 Jan 1 2024 flags", "flags", 'f', "", 5, "2024-01-01 00:00:00",
       std::nullopt, 0, "rwxr--r--"},
      {Reader::Long, "lrwxrwxrwx 1 0 0 9 Jan 1 2024 up -> ../target", "up", 'l', "../target", 9,
       "2024-01-01 00:00:00", 0, 0, "rwxrwxrwx"},
      {Reader::Long, "total 12", reject},
      {Reader::Long, "-rw-r--r-- 1 0 0 5 Feb 30 2024 x", reject},
      {Reader::Long, "-rw-r--r-- 1 0 0 5 Jan 1 25:00 x", reject},
      {Reader::Long, "-rw-r--r-- 1 0 0 5 Foo 1 2024 x", reject},
      {Reader::Long, "-rw-r--r-- 1 0 0 99999999999999999999 Jan 1 2024 big", reject},
      {Reader::Long, "-rw-r--r--+ 1 0 0 5 Jan 1 2024 acl", reject},
      {Reader::Long, "brw-r--r-- 1 0 0 5 Jan 1 2024 dev", reject},
      {Reader::Long, "-rw-r--r-- 1 0 0 5 Jan 1 2024", reject},
      {Reader::Long, "-rw-r--r-- 1 0 0 5 Jan 1 2024 a/b", reject},
      {Reader::Long, "drwxr-xr-x 1 0 0 5 Jan 1 2024 ..", reject},
      {Reader::Long, "01-15-24  09:30AM       <DIR>          Backup", reject},
      // DOS form.
      {Reader::Dos, "01-15-24  09:30AM       <DIR>          Backup", "Backup", 'd', "", 0, "2024-01-15 09:30:00"},
      {Reader::Dos, "01-15-24  09:30AM                 1,234 a.txt", "a.txt", 'f', "", 1234, "2024-01-15 09:30:00"},
      {Reader::Dos, "01-15-24  09:30 pm          5 b c.txt", "b c.txt", 'f', "", 5, "2024-01-15 21:30:00"},
      {Reader::Dos, "12-01-99  12:00AM   5 old", "old", 'f', "", 5, "1999-12-01 00:00:00"},
      {Reader::Dos, "01-15-24  09:30AM                  a.txt", reject},
      {Reader::Dos, "13-15-24  09:30AM   5 x", reject},
      {Reader::Dos, "01-15-24  13:30PM   5 x", reject},
      {Reader::Dos, "01-15-24  09:30AM   5 a/b", reject},
      {Reader::Dos, "-rw-r--r-- 1 0 0 5 Jan 1 2024 x", reject},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto e = run(c);
    // An empty expected name marks a line that must be rejected. The message after the check is
    // only built when the check fails, that is, when an entry came back. So e is dereferenced only
    // when it holds a value.
    if (c.name.empty()) {
      EXPECT_FALSE(e.has_value()) << "accepted as " << e->name;
      continue;
    }
    // ASSERT stops the case here, so the checks below never dereference an empty result.
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->name, c.name);
    char kind = e->kind == FtpEntryKind::Folder ? 'd' : e->kind == FtpEntryKind::Link ? 'l' : 'f';
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(e->target, c.target);
    EXPECT_EQ(e->size, c.size);
    // Comparing the text keeps sub-second parts visible, such as the .5 from MLSD.
    EXPECT_EQ(show_time(e->modified), c.modified);
    EXPECT_EQ(e->uid, c.uid);
    EXPECT_EQ(e->gid, c.gid);
    EXPECT_EQ(show_perms(e->permissions), c.perms);
  }
}

// A time without a year is placed in the present year unless that puts it
// more than 180 days ahead.
TEST(FtpReaders, TimeWithoutYearUsesTheHalfYearRule) {
  // `now` is midnight of the given day, so the gap to a year-less date is counted from the start
  // of that day.
  const struct {
    SysSeconds now;
    std::string when;
    std::string expected;
  } cases[] = {
      {sys_days{2025y / January / 2}, "Dec 31 23:59", "2024-12-31 23:59:00"},
      {sys_days{2025y / June / 30}, "Dec 27 00:00", "2025-12-27 00:00:00"},  // 180 days ahead exactly
      {sys_days{2025y / June / 30}, "Dec 28 00:00", "2024-12-28 00:00:00"},
      {sys_days{2025y / June / 30}, "Jun 30 12:00", "2025-06-30 12:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    // A minimal long line around the date, with size 1 and name "f". Only the time it gives is
    // checked.
    auto e = read_long_line("-rw-r--r-- 1 0 0 1 " + c.when + " f", c.now);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(show_time(e->modified), c.expected);
  }
}

}  // namespace
}  // namespace tarnel::ftp
