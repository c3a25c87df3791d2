// The panel commands of the page: the panel folder and files, the documents
// and logs that panels show, and the commands that panels run.
#include "lib/commands.hpp"
#include "panneaux/panel_files.hpp"
#include "panneaux/runner.hpp"

namespace tarnel {

void register_panneaux_commands(CommandTable& t) {
  const auto app = Param::shell("app");

  t.add({"panneaux_dossier", {app}, Shape::Sync,
         [](Call&) -> Result { return Json(panneaux::dossier_panneaux().string()); }});

  t.add({"panneaux_liste", {app}, Shape::Sync, [](Call&) -> Result {
           Json list = Json::array();
           for (const auto& p : panneaux::panneaux_liste()) list.push_back(panneaux::to_json(p));
           return list;
         }});

  t.add({"panneau_chemin", {Param::page("dossier", "s"), Param::page("fichier", "s")}, Shape::Sync,
         [](Call& c) -> Result { return Json(panneaux::resoudre_chemin(c.args.text(0), c.args.text(1))); }});

  t.add({"panneau_lire",
         {Param::page("dossier", "s"), Param::page("fichier", "s"), Param::page("lignes", "?u64"), app},
         Shape::Sync, [](Call& c) -> Result {
           return Json(panneaux::panneau_lire(c.args.text(0), c.args.text(1), c.args.opt_uint(2)));
         }});

  t.add({"panneau_creer", {Param::page("nom", "s"), Param::page("texte", "s"), app}, Shape::Sync,
         [](Call& c) -> Result { return Json(panneaux::panneau_creer(c.args.text(0), c.args.text(1))); }});

  // A task of its own on the elastic runtime: a run may last an hour and
  // holds its thread only for itself. The run is registered as the request
  // arrives, so that a panneau_arreter sent after it always finds it.
  t.add({"panneau_lancer",
         {Param::page("dossier", "s"), Param::page("commande", "[s]"), Param::page("env", "map"),
          Param::page("stdin", "?s"), Param::page("delaiS", "u64"), Param::page("id", "?u64"), app},
         Shape::Async,
         [](Call& c) -> Result {
           panneaux::Lancement l;
           l.run = c.ticket;
           l.dossier = c.args.text(0);
           l.commande = c.args.texts(1);
           l.env = c.args.text_map(2);
           l.stdin_text = c.args.opt_text(3);
           l.delai_s = c.args.uint(4);
           return panneaux::lancer(l, panneaux::kept_search_path());
         },
         [](const Args& a) { return panneaux::register_run(a.opt_uint(5)); }});

  // The page removed the card of a run: nothing waits for its result.
  t.add({"panneau_arreter", {Param::page("id", "u64")}, Shape::Sync, [](Call& c) -> Result {
           panneaux::stop_run(c.args.uint(0));
           return Json(nullptr);
         }});
}

}  // namespace tarnel
