#pragma once
// EPUB books made by the tests with python3's zipfile (make_epub.py).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lib/json.hpp"
#include "peers.hpp"
#include "test_support.hpp"

namespace tarnel::test {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline Json member(const std::string& name, const std::string& text) { return Json{{"name", name}, {"text", text}}; }

// Writes the members (objects of make_epub.py) as a ZIP file at `out`.
inline void write_zip(const std::filesystem::path& out, const Json& members) {
  auto list = (fresh_dir("zip-members") / "members.json").string();
  std::ofstream(list, std::ios::binary) << members.dump();
  std::string output;
  ASSERT_EQ(run_command({"/usr/bin/python3", std::string(TARNEL_SOURCE_DIR) + "/tests/preview/make_epub.py",
                         out.string(), list},
                        &output),
            0)
      << output;
}

inline std::string container_xml(const std::string& full_path) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">
  <rootfiles><rootfile full-path=")" +
         full_path + R"(" media-type="application/oebps-package+xml"/></rootfiles>
</container>)";
}

// A package document: the title (already escaped as XML), manifest items
// (id, href) and spine references (idref, linear or empty).
inline std::string package_xml(const std::string& title, const std::vector<std::pair<std::string, std::string>>& items,
                               const std::vector<std::pair<std::string, std::string>>& spine) {
  std::string s = R"(<?xml version="1.0" encoding="UTF-8"?>
<package xmlns="http://www.idpf.org/2007/opf" xmlns:dc="http://purl.org/dc/elements/1.1/" version="3.0">
<metadata><dc:title>)" + title + R"(</dc:title></metadata>
<manifest>)";
  for (const auto& [id, href] : items) {
    s += "<item id=\"" + id + "\" href=\"" + href + "\" media-type=\"application/xhtml+xml\"/>";
  }
  s += "</manifest><spine>";
  for (const auto& [idref, linear] : spine) {
    s += "<itemref idref=\"" + idref + "\"" + (linear.empty() ? "" : " linear=\"" + linear + "\"") + "/>";
  }
  return s + "</spine></package>";
}

inline std::string chapter(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<html xmlns="http://www.w3.org/1999/xhtml"><head><title>Titre de page</title></head><body>)" +
         body + "</body></html>";
}

// A book of two chapters in OEBPS/: "Début" and "Suite".
inline Json two_chapter_book() {
  return Json::array({
      Json{{"name", "mimetype"}, {"text", "application/epub+zip"}, {"stored", true}},
      member("META-INF/container.xml", container_xml("OEBPS/content.opf")),
      member("OEBPS/content.opf", package_xml("Deux chapitres", {{"c1", "c1.xhtml"}, {"c2", "c2.xhtml"}},
                                              {{"c1", ""}, {"c2", ""}})),
      member("OEBPS/c1.xhtml", chapter("<h1>Début</h1><p>Un.</p><script>document.title = 'x';</script>")),
      member("OEBPS/c2.xhtml", chapter("<h1>Suite</h1><p>Deux.</p>")),
  });
}

// The table of contents of a reading page: what its ordered list holds.
inline std::string list_of(const std::string& page) {
  auto start = page.find("<ol>");
  auto end = page.find("</ol>");
  if (start == std::string::npos || end == std::string::npos) return "(no list)";
  return page.substr(start + 4, end - start - 4);
}

}  // namespace tarnel::test
