/*
 * Builds a POSIX shell script that unpacks an archive on the server into a temporary folder beside
 * it and moves the result to a free name, then reads that script's output back into the path it
 * made. remote_unzip picks the unpacking command from the kind and compression that archive_kind
 * finds in the name, and the script ends by printing "TARNEL-OK:" and the name it chose.
 * remote_unzip_answer takes the same path and the script's whole output: it rebuilds the folder
 * and joins it to the reported name, or throws with the last line the script printed.
 */
#include "archive/remote.hpp"

#include "archive/kind.hpp"
#include "lib/command.hpp"
#include "lib/unicode.hpp"
#include "sftp/remote_exec.hpp"

namespace tarnel::archive {

std::string remote_unzip(const std::string& path) {
  auto kind = archive_kind(path);
  if (!kind) throw CommandError("Format d'archive non pris en charge");
  auto slash = path.rfind('/');
  // "a.zip" gives ".", "/a.zip" gives "/", and "/srv/a.zip" gives "/srv".
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  using sftp::shell_quote;
  // "./" keeps a name that begins with "-" from being read as options.
  std::string file = shell_quote("./" + name);
  std::string unpack;
  switch (kind->kind) {
    case Kind::Zip:
      unpack = "command -v unzip >/dev/null || { echo 'unzip absent du serveur'; exit 1; }; unzip -q " + file +
               " -d \"$t\"";
      break;
    case Kind::Tar: {
      // A tar with no compression gets no letter, so the command is plain "tar -xf".
      const char* letter = kind->compression == Compression::Gzip    ? "z"
                           : kind->compression == Compression::Bzip2 ? "j"
                           : kind->compression == Compression::Xz    ? "J"
                                                                     : "";
      unpack = std::string("tar -x") + letter + "f " + file + " -C \"$t\"";
      break;
    }
    case Kind::SingleFile: {
      // Any compression other than gzip or bzip2 falls to xz, and the output is written into $t
      // under the stem.
      const char* program = kind->compression == Compression::Gzip ? "gzip"
                            : kind->compression == Compression::Bzip2 ? "bzip2"
                                                                      : "xz";
      unpack = std::string(program) + " -dc " + file + " > \"$t\"/" + shell_quote(kind->stem);
      break;
    }
  }
  std::string script;
  script += "cd " + shell_quote(folder) + " || exit 1\n";
  // $$ is the shell's process id, so two runs in the same folder work in different temporary
  // folders.
  script += "t=.tarnel-decompression-$$\n";
  script += "mkdir \"$t\" || exit 1\n";
  // Input comes from /dev/null so a program that asks a question cannot wait, and errors join the
  // output so remote_unzip_answer can show them; on failure the temporary folder goes.
  script += "if ! ( " + unpack + " ) </dev/null 2>&1; then rm -rf \"$t\"; exit 1; fi\n";
  script += "rm -rf \"$t/__MACOSX\"\n";
  // A single top-level item is moved out as it is; several stay together, and the temporary folder
  // itself takes the stem as its name.
  script += "if [ \"$(ls -A \"$t\" | wc -l | tr -d ' ')\" = 1 ]; then name=$(ls -A \"$t\"); src=\"$t/$name\"; else name=" +
            shell_quote(kind->stem) + "; src=\"$t\"; fi\n";
  script += "case \"$name\" in ?*.*) base=\"${name%.*}\"; ext=\".${name##*.}\" ;; *) base=\"$name\"; ext=\"\" ;; esac\n";
  script += "dest=\"$name\"; i=2\n";
  // If "doc.txt" is taken, "doc 2.txt", then "doc 3.txt", are tried; a dangling link also counts
  // as taken.
  script += "while [ -e \"$dest\" ] || [ -L \"$dest\" ]; do dest=\"$base $i$ext\"; i=$((i+1)); done\n";
  // "--": a result name that begins with "-" is not an option of mv.
  script += "mv -- \"$src\" \"$dest\" 2>&1 && rm -rf \"$t\" && echo \"TARNEL-OK:$dest\"";
  return script;
}

std::string remote_unzip_answer(const std::string& path, const std::string& output) {
  auto slash = path.rfind('/');
  // With "/srv/a.zip" and "TARNEL-OK:a" the result is "/srv/a"; a file at the root gives "/a".
  std::string folder = slash == std::string::npos || slash == 0 ? "" : path.substr(0, slash);
  std::size_t i = 0;
  while (i < output.size()) {
    std::size_t j = output.find('\n', i);
    if (j == std::string::npos) j = output.size();
    std::string line = output.substr(i, j - i);
    // A carriage return is dropped only before a newline, so lines that end in CRLF still match.
    if (!line.empty() && line.back() == '\r' && j < output.size()) line.pop_back();
    // 10 is the length of "TARNEL-OK:".
    if (line.starts_with("TARNEL-OK:")) return folder + "/" + line.substr(10);
    i = j + 1;
  }
  // With no success line, the message is the last line printed, for example "unzip absent du
  // serveur".
  std::string rest = unicode::trim(output);
  if (rest.empty()) throw CommandError("Décompression sur le serveur impossible");
  auto nl = rest.rfind('\n');
  std::string last = nl == std::string::npos ? rest : rest.substr(nl + 1);
  if (!last.empty() && last.back() == '\r') last.pop_back();
  throw CommandError(last);
}

}  // namespace tarnel::archive
