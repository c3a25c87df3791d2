// Reads of the images of a document's preview (preview_bytes): only regular
// files inside the document's root folder, links resolved, on the local disk
// and on an SFTP server (OpenSSH's sshd).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../fs/fs_helpers.hpp"
#include "sftp_fixture.hpp"

namespace tarnel::test {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kOutside = "Fichier hors du dossier de l'aperçu";
constexpr const char* kSpecial = "Fichier spécial (périphérique, tube ou socket) : lecture refusée.";
constexpr const char* kTooBig =
    "Fichier trop gros pour l'aperçu (plus de 100 Mo) : ouvrez-le avec une autre application.";

void put_file(const stdfs::path& p, const std::string& data) {
  stdfs::create_directories(p.parent_path());
  put(p, data);
}

// A document's folder tree: root/ holds the document, its images and links;
// beside it lies a secret that no preview of root may read.
struct Tree {
  stdfs::path base, root;
  explicit Tree(const stdfs::path& b) : base(b), root(b / "root") {
    put_file(root / "doc/img.png", "PNG");
    put_file(root / "top.png", "TOP");
    put_file(base / "secret.txt", "secret");
    put_file(base / "rootx/img.png", "sibling");
    stdfs::create_symlink(base / "secret.txt", root / "doc/to-secret.png");
    stdfs::create_symlink("../top.png", root / "doc/to-top.png");
    stdfs::create_directory_symlink(base, root / "doc/up");
    stdfs::create_directory(root / "dir.png");
  }
};

struct Case {
  const char* name;
  std::string path;  // relative to the tree's base
  std::string want;  // the bytes, or the error text after "!"
};

std::vector<Case> confinement_cases() {
  return {
      {"file in a subfolder", "root/doc/img.png", "PNG"},
      {"file at the root", "root/top.png", "TOP"},
      {"link to a file inside", "root/doc/to-top.png", "TOP"},
      {"climbing out", "root/doc/../../secret.txt", std::string("!") + kOutside},
      {"link to a file outside", "root/doc/to-secret.png", std::string("!") + kOutside},
      {"through a link to a folder outside", "root/doc/up/secret.txt", std::string("!") + kOutside},
      {"folder sharing the root's prefix", "rootx/img.png", std::string("!") + kOutside},
      {"a folder", "root/dir.png", "!"},
      {"missing", "root/none.png", "!No such file"},
  };
}

void check(Harness& h, const Json& base_args, const std::string& base, const Case& c) {
  Json a = base_args;
  a["path"] = base + "/" + c.path;
  auto o = h.call("preview_bytes", a);
  if (c.want.rfind('!', 0) == 0) {
    EXPECT_FALSE(o.ok) << c.name;
    EXPECT_NE(o.error.find(c.want.substr(1)), std::string::npos) << c.name << ": " << o.error;
  } else {
    ASSERT_TRUE(o.ok) << c.name << ": " << o.error;
    EXPECT_TRUE(o.is_bytes) << c.name;
    EXPECT_EQ(std::string(o.bytes.begin(), o.bytes.end()), c.want) << c.name;
  }
}

TEST(PreviewBytes, LocalOnlyInsideTheRoot) {
  Harness h;
  auto d = fresh_dir("preview-local");
  Tree t(d);
  Json args{{"protocol", "local"}, {"conn", nullptr}, {"root", t.root.string()}};
  for (const auto& c : confinement_cases()) check(h, args, d.string(), c);

  // An absolute path elsewhere, and the root given through a link.
  args["path"] = "/etc/hostname";
  EXPECT_EQ(h.err("preview_bytes", args), kOutside);
  stdfs::create_directory_symlink(t.root, d / "root-link");
  args["root"] = (d / "root-link").string() + "/";
  args["path"] = (d / "root-link/doc/img.png").string();
  auto o = h.call("preview_bytes", args);
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(std::string(o.bytes.begin(), o.bytes.end()), "PNG");

  // The viewers' limit holds (sparse files: only the size counts).
  args["root"] = t.root.string();
  auto at = t.root / "at.png";
  put_file(at, "");
  stdfs::resize_file(at, 104857600);
  args["path"] = at.string();
  o = h.call("preview_bytes", args);
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.bytes.size(), 104857600u);
  stdfs::resize_file(at, 104857601);
  EXPECT_EQ(h.err("preview_bytes", args), kTooBig);
}

TEST(PreviewBytes, SpecialFilesInsideTheRootRefused) {
  Harness h;
  auto d = fresh_dir("preview-special");
  ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
  BoundSocket sock(d / "sock");
  ASSERT_TRUE(sock.bound);
  stdfs::create_symlink("/dev/zero", d / "zero.png");
  EXPECT_EQ(h.err("preview_bytes", {{"protocol", "local"}, {"conn", nullptr}, {"root", d.string()},
                                    {"path", (d / "zero.png").string()}}),
            kOutside);
  for (const char* name : {"pipe", "sock"}) {
    Json a{{"protocol", "local"}, {"conn", nullptr}, {"root", d.string()}, {"path", (d / name).string()}};
    EXPECT_EQ(h.err("preview_bytes", a), kSpecial) << name;
  }
  // A device itself, the whole disk being the root.
  EXPECT_EQ(h.err("preview_bytes", {{"protocol", "local"}, {"conn", nullptr}, {"root", "/"}, {"path", "/dev/zero"}}),
            kSpecial);
}

TEST(PreviewBytes, SftpOnlyInsideTheRoot) {
  Sshd d;
  Profile prof;
  Harness h;
  auto conn = connect_key(h, "k", d.port(), d.user());
  auto base = d.root() / "preview";
  Tree t(base);
  ASSERT_EQ(::mkfifo((t.root / "pipe").c_str(), 0600), 0);
  Json args{{"protocol", "sftp"}, {"conn", conn}, {"root", t.root.string()}};
  for (const auto& c : confinement_cases()) check(h, args, base.string(), c);
  args["path"] = (t.root / "pipe").string();
  // The server is never asked to open the pipe (it would wait for a writer).
  EXPECT_EQ(h.err("preview_bytes", args), kSpecial);
  args["path"] = (t.root / "doc/img.png").string();
  auto o = h.call("preview_bytes", args);
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(std::string(o.bytes.begin(), o.bytes.end()), "PNG");
}

}  // namespace
}  // namespace tarnel::test
