// The fixed list of the eight file tools offered to assistants.
#include <initializer_list>
#include <utility>

#include "mcp/tools.hpp"

namespace tarnel::mcp {

namespace {

// Shared by every path property: chemin, and both de and vers of renommer.
const char* const kPathText = "Chemin relatif au dossier du client (ou absolu à l'intérieur)";

struct Arg {
  const char* name;
  const char* type;
  const char* description;  // null: the property has only its type
};

// Builds one catalogue entry: name, description and an inputSchema of type object, with one
// property per Arg and the required names as given; those names are not checked against args.
Json tool(const char* name, const char* description, std::initializer_list<Arg> args,
          std::initializer_list<const char*> required) {
  Json properties = Json::object();
  for (const auto& a : args) {
    Json p = Json::object();
    // A null description leaves only the type, as for contenu of ecrire.
    if (a.description) p["description"] = a.description;
    p["type"] = a.type;
    properties[a.name] = std::move(p);
  }
  Json req = Json::array();
  for (const char* r : required) req.push_back(r);
  Json schema = Json::object();
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(req);
  schema["type"] = "object";
  Json t = Json::object();
  t["description"] = description;
  t["inputSchema"] = std::move(schema);
  t["name"] = name;
  return t;
}

}  // namespace

Json mcp_tool_catalogue() {
  // One Arg value reused by the six tools that take chemin.
  const Arg path{"chemin", "string", kPathText};
  Json list = Json::array();
  // Nothing is required here, so chemin may be left out.
  list.push_back(tool("lister", "Liste un dossier du client (dossiers suivis de « / »).", {path}, {}));
  list.push_back(tool("lire", "Lit un fichier texte, avec numéros de ligne. Pour un gros fichier, lire par tranches.",
                      {path,
                       {"debut", "integer", "Première ligne (1 par défaut)"},
                       {"nombre", "integer", "Nombre de lignes (2000 par défaut)"}},
                      {"chemin"}));
  // Only motif is required; chemin and regex are optional.
  list.push_back(tool("chercher",
                      "Cherche un texte dans tous les fichiers (exécuté sur le serveur en SSH). Renvoie "
                      "chemin:ligne:texte.",
                      {{"motif", "string", "Texte cherché (insensible à la casse s'il est en minuscules)"},
                       {"regex", "boolean", "Motif en expression régulière (faux par défaut)"},
                       path},
                      {"motif"}));
  // Three members are required; tous is optional.
  list.push_back(tool("modifier",
                      "Remplace un passage exact d'un fichier existant. Échoue si le passage est absent, ou "
                      "présent plusieurs fois sans « tous ».",
                      {path,
                       {"ancien", "string", "Texte exact à remplacer"},
                       {"nouveau", "string", "Texte de remplacement"},
                       {"tous", "boolean", "Remplacer toutes les occurrences"}},
                      {"chemin", "ancien", "nouveau"}));
  list.push_back(tool("ecrire", "Écrit un fichier entier (le crée s'il n'existe pas, sinon le remplace).",
                      {path, {"contenu", "string", nullptr}}, {"chemin", "contenu"}));
  list.push_back(tool("creer_dossier", "Crée un dossier.", {path}, {"chemin"}));
  // renommer takes two paths, de and vers, instead of chemin.
  list.push_back(tool("renommer", "Renomme ou déplace un fichier ou un dossier.",
                      {{"de", "string", kPathText}, {"vers", "string", kPathText}}, {"de", "vers"}));
  list.push_back(tool("supprimer",
                      "Supprime définitivement un fichier ou un dossier et son contenu (pas de corbeille sur un "
                      "serveur).",
                      {path}, {"chemin"}));
  // The entries reach assistants in this order.
  return list;
}

}  // namespace tarnel::mcp
