// What French shows apart from its keys: the French texts of the page are the
// keys of the tables and stay as they are written; the few that read
// differently on this desktop (this computer rather than another make's, the
// print dialog's own words) or that take a count ("singular|plural") are
// shown through these rows. Same order as keys.js.
export default [
  ["{} octets", "{} octet|{} octets"],
  ["{} éléments", "{} élément|{} éléments"],
  ["{} fichier(s) non enregistré(s)", "{} fichier non enregistré|{} fichiers non enregistrés"],
  ["Miroir de {} à jour : {} fichier(s) copié(s) sur {}", "Miroir de {} à jour : {} fichier copié sur {}|Miroir de {} à jour : {} fichiers copiés sur {}"],
  ["Miroir de {} : {} fichiers copiés…", "Miroir de {} : {} fichier copié…|Miroir de {} : {} fichiers copiés…"],
  ["{} fichier(s) non enregistré(s) : voir les bandeaux", "{} fichier non enregistré : voir les bandeaux|{} fichiers non enregistrés : voir les bandeaux"],
  ["{} client(s) importé(s)", "{} client importé|{} clients importés"],
  ["{} client(s) exporté(s), sans les mots de passe", "{} client exporté, sans les mots de passe|{} clients exportés, sans les mots de passe"],
  ["{} clients", "{} client|{} clients"],
  ["{} locaux", "{} local|{} locaux"],
  ["{} fichiers", "{} fichier|{} fichiers"],
  ["{} occurrences", "{} occurrence|{} occurrences"],
  [" et {} autre(s)", " et {} autre| et {} autres"],
  ["{}/{} fichier(s) · {} sur {}", "{}/{} fichiers · {} sur {}|{}/{} fichiers · {} sur {}"],
  ["Terminé · {} fichier(s), {} vers {}", "Terminé · {} fichier, {} vers {}|Terminé · {} fichiers, {} vers {}"],
  ["Terminé · {} fichier(s), {} sur le Mac", "Terminé · {} fichier, {} sur cet ordinateur|Terminé · {} fichiers, {} sur cet ordinateur"],
  ["Transferts entre le Mac et {}", "Transferts entre cet ordinateur et {}"],
  ["Ce Mac", "Cet ordinateur"],
  ["Décompresser sur le Mac", "Décompresser sur cet ordinateur"],
  ["Le FTP ne permet pas de lancer de commande sur le serveur : décompresser sur le Mac", "Le FTP ne permet pas de lancer de commande sur le serveur : décompresser sur cet ordinateur"],
  ["{} fichier(s) · {} une fois décompressé", "{} fichier · {} une fois décompressé|{} fichiers · {} une fois décompressés"],
  ["{} fichier(s) · {} une fois décompressé · {} dans l'archive", "{} fichier · {} une fois décompressé · {} dans l'archive|{} fichiers · {} une fois décompressés · {} dans l'archive"],
  ["Commande introuvable sur ce Mac : l'assistant n'est pas proposé dans les menus.", "Commande introuvable sur cet ordinateur : l'assistant n'est pas proposé dans les menus."],
  ["Transferts entre le Mac et ce client", "Transferts entre cet ordinateur et ce client"],
  ["Transferts (Mac ⇄ client)", "Transferts (ordinateur ⇄ client)"],
  ["L'aperçu passe par Quick Look, disponible seulement sur macOS.", "L'aperçu de ce type de fichier n'est pas disponible sur cet ordinateur."],
  ["Dans le panneau d'impression : choisir l'imprimante, ou menu « PDF » › « Enregistrer au format PDF ».", "Dans le panneau d'impression : choisir l'imprimante, ou « Imprimer dans un fichier » au format PDF."],
  ["Choisir un fichier de clé sur ce Mac…", "Choisir un fichier de clé sur cet ordinateur…"],
  ["… {} octets non affichés", "… {} octet non affiché|… {} octets non affichés"],
];
