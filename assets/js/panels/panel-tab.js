// The tab of one command panel: its header, one section per block (state
// lines, a Markdown document, the end of a log, a row of buttons with their
// input form and result cards) and the rules that keep it fresh: a timer
// while the tab is visible, a refresh when it is shown after a while, after a
// successful button and when its watched folders change.
import { api, errorText, formatNumber, h, parentPath, showStatus, tr } from "../core/core.js";
import { TabBase } from "../shell/layout.js";
import { loadEditors } from "../shell/editors.js";
import {
  MARKDOWN_MAX, OMIS, apercuSaisie, commandeDeLOrdre, derniereLigneVue, enTexte, extraireChamp, lignesCoupees, lireEtat,
  messageEchec, moities, omisDuFichier, sortieDe, vue,
} from "./output.js";

const STATE_LIMIT_S = 30;
const SHOWN_AFTER_MS = 5000;
const QUIET_AFTER_REFRESH_MS = 1500;
const DISK_DELAY_MS = 400;
const MAX_CARDS = 6;

// The numbers the page gives the runs of its orders, so that removing a card
// can end its run.
let lastRun = 0;

/** The line of the bytes left out of a long output. */
const dire = (n) => tr(OMIS, formatNumber(n));

/** `el` filled with the pieces of a view (see output.js `vue`): texts, and
 *  lines of the bytes left out. */
function remplir(el, pieces) {
  for (const p of pieces) el.append(typeof p === "string" ? p : h("span", "pan-omis", dire(p)));
  return el;
}

/** A preformatted block of a view: an ordinary output as its text alone. */
function preVue(className, pieces) {
  if (pieces.length === 1 && typeof pieces[0] === "string") return h("pre", className, pieces[0]);
  return remplir(h("pre", className), pieces);
}

function linkButton(label, action) {
  const b = h("button", "pan-lien", label);
  b.type = "button";
  b.addEventListener("click", action);
  return b;
}

function showError(zone, text) {
  zone.replaceChildren(h("div", "pan-erreur", text));
}

/** Sanitised HTML of a Markdown text (the renderer comes with the editors). */
async function markdownInto(el, text) {
  const { markdown } = await loadEditors();
  el.innerHTML = markdown.markdownToHtml(text);
}

/** Sanitised HTML of the parts of a long Markdown text, the bytes left out
 *  between them said in a paragraph of their own. */
async function markdownParts(el, { tete, omis, queue }) {
  await markdownInto(el, tete);
  if (omis === 0) return;
  const rest = h("div");
  if (queue !== "") await markdownInto(rest, queue);
  el.append(h("p", "pan-omis", dire(omis)), ...rest.childNodes);
}

function stateList(entries) {
  const dl = h("dl", "pan-lignes");
  for (const e of entries) {
    const row = h("div", e.cle === null ? "pan-ligne pan-rubrique" : "pan-ligne");
    if (e.cle === null) {
      row.append(h("dt", "dim", e.valeur));
    } else {
      const dd = h("dd", null, e.valeur);
      if (e.details.length) {
        const ul = h("ul", "pan-details mono small");
        for (const d of e.details) ul.append(h("li", null, d));
        dd.append(ul);
      }
      row.append(h("dt", "dim", e.cle), dd);
    }
    dl.append(row);
  }
  return dl;
}

export class PanelTab extends TabBase {
  constructor(chemin, panneau, modifier) {
    super(false);
    this.kind = "panel";
    this.chemin = chemin;
    this.panneau = panneau;
    this.modifier = modifier;
    this.remplisseurs = [];
    this.minuteur = null;
    this.dernier = 0;
    this.enCours = false;
    this.attente = null;
    this.surveilles = [];
    this.disposed = false;
    this.cardTimers = new Set();
    this.generation = 0;
    this.content.classList.add("pan");
    this.corps = h("div", "pan-blocs");
    this.tete = this.entete();
    this.content.append(this.tete, this.corps);
    // Links of documents and outputs never navigate the page.
    const stop = (e) => {
      if (e.target.closest?.("a")) e.preventDefault();
    };
    this.content.addEventListener("click", stop);
    this.content.addEventListener("auxclick", stop);
    this.construire();
  }

  entete() {
    const p = this.panneau;
    this.setTitle(`${p.icone} ${p.nom}`, tr("Panneau {} ({})", p.nom, this.chemin));
    const row = h("div", "pan-tete");
    row.append(
      h("span", "pan-titre", p.nom),
      h("span", "dim mono", p.dossier),
      h("span", "spacer"),
      linkButton(tr("Actualiser"), () => this.rafraichir()),
      linkButton(tr("Modifier le panneau"), () => this.modifier()),
    );
    return row;
  }

  remplacer(panneau) {
    this.panneau = panneau;
    const tete = this.entete();
    this.tete.replaceWith(tete);
    this.tete = tete;
    this.construire();
  }

  construire() {
    const p = this.panneau;
    this.remplisseurs = [];
    this.corps.replaceChildren(...p.blocs.map((b) => this.bloc(b)));
    clearInterval(this.minuteur);
    this.minuteur = null;
    if (p.rafraichir_s > 0) {
      this.minuteur = setInterval(() => {
        if (this.visible()) this.rafraichir();
      }, p.rafraichir_s * 1000);
    }
    const generation = ++this.generation;
    this.calculerSurveilles().then(
      (dirs) => {
        if (generation === this.generation) this.surveilles = dirs;
      },
      () => {
        if (generation === this.generation) this.surveilles = [];
      },
    );
    this.rafraichir();
  }

  /** The tab's content is in the document and displayed. */
  visible() {
    return this.content.isConnected && this.content.getClientRects().length > 0;
  }

  async rafraichir() {
    if (this.enCours || this.disposed) return;
    this.enCours = true;
    const fills = this.remplisseurs;
    try {
      await Promise.all(fills.map((f) => f()));
    } catch {
      /* each fill shows its own failure */
    } finally {
      this.dernier = Date.now();
      this.enCours = false;
    }
    // Rebuilt while the refresh ran: the new sections have not been filled.
    if (fills !== this.remplisseurs) this.rafraichir();
  }

  async calculerSurveilles() {
    const { dossier } = this.panneau;
    const work = String(await api.panneauChemin(dossier, "")).replace(/\/+$/, "") || "/";
    const dirs = [work];
    for (const b of this.panneau.blocs) {
      if (b.type !== "document" && b.type !== "journal") continue;
      const d = parentPath(String(await api.panneauChemin(dossier, b.fichier)));
      if (!dirs.includes(d)) dirs.push(d);
    }
    return dirs;
  }

  disqueChange() {
    if (this.enCours || Date.now() - this.dernier < QUIET_AFTER_REFRESH_MS) return;
    clearTimeout(this.attente);
    this.attente = setTimeout(() => {
      this.attente = null;
      this.rafraichir();
    }, DISK_DELAY_MS);
  }

  shown() {
    if (Date.now() - this.dernier > SHOWN_AFTER_MS) this.rafraichir();
  }

  status() {
    return { where: { remote: false, text: this.panneau.dossier }, lang: tr("Panneau"), enc: "", pos: "" };
  }

  dispose() {
    this.disposed = true;
    clearInterval(this.minuteur);
    clearTimeout(this.attente);
    this.attente = null;
    for (const t of this.cardTimers) clearInterval(t);
    this.cardTimers.clear();
  }

  // ------------------------------------------------------------ blocks

  bloc(b) {
    const section = h("section", `pan-bloc pan-${b.type}`);
    if (b.titre !== "") section.append(h("h3", "pan-bloc-titre", b.titre));
    const zone = h("div", "pan-zone");
    section.append(zone);
    const { dossier, env } = this.panneau;
    const guard = (fill) => async () => {
      try {
        await fill();
      } catch (e) {
        showError(zone, errorText(e));
      }
    };
    switch (b.type) {
      case "etat":
        this.remplisseurs.push(guard(async () => {
          const r = await api.panneauLancer(dossier, b.commande, env, null, STATE_LIMIT_S);
          const failed = messageEchec(r, STATE_LIMIT_S, tr, dire);
          if (failed !== null) showError(zone, failed);
          else zone.replaceChildren(stateList(lireEtat(enTexte(vue(sortieDe(r, "sortie")), dire))));
        }));
        break;
      case "document":
        this.remplisseurs.push(guard(async () => {
          const { texte, omis } = omisDuFichier(String(await api.panneauLire(dossier, b.fichier, null)), false);
          if (texte.trim() === "" && omis === 0) {
            zone.replaceChildren(h("p", "dim", tr("{} est vide ou absent.", b.fichier)));
            return;
          }
          const doc = h("div", "pan-doc markdown");
          await markdownParts(doc, { tete: texte, omis, queue: "" });
          zone.replaceChildren(doc);
        }));
        break;
      case "journal":
        this.remplisseurs.push(guard(async () => {
          const { texte, omis } = omisDuFichier(String(await api.panneauLire(dossier, b.fichier, b.lignes)), true);
          if (texte.trim() === "" && omis === 0) {
            zone.replaceChildren(h("p", "dim", tr("Rien pour l'instant.")));
            return;
          }
          const pieces = omis > 0 ? [omis, "\n"] : [];
          const pre = preVue("pan-journal", lignesCoupees(texte, undefined, pieces));
          zone.replaceChildren(pre);
          pre.scrollTop = pre.scrollHeight;
        }));
        break;
      case "boutons":
        zone.append(this.boutons(b.ordres));
        break;
      default:
        break;
    }
    return section;
  }

  // ------------------------------------------------------------ buttons

  boutons(ordres) {
    const wrap = h("div", "pan-ordres");
    const row = h("div", "pan-rang");
    const form = h("div", "pan-form hidden");
    const cards = h("div", "pan-cartes");
    const ui = { chosen: null, field: null, buttons: [] };

    const closeForm = () => {
      ui.chosen = null;
      ui.field = null;
      form.classList.add("hidden");
      form.replaceChildren();
      for (const b of ui.buttons) b.classList.remove("choisi");
    };
    const submit = () => {
      const text = ui.field.value.trim();
      if (text === "") {
        ui.field.focus();
        return;
      }
      const ordre = ui.chosen;
      closeForm();
      this.lancer(ordre, text, ui, cards);
    };
    const openForm = (ordre, button) => {
      closeForm();
      ui.chosen = ordre;
      button.classList.add("choisi");
      const field = ordre.stdin ? h("textarea", "pan-champ") : h("input", "pan-champ");
      if (ordre.stdin) field.rows = 3;
      else field.type = "text";
      field.placeholder = ordre.aide !== "" ? ordre.aide : tr("Texte pour « {} »", ordre.titre);
      field.spellcheck = true;
      field.addEventListener("keydown", (e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          closeForm();
        } else if (e.key === "Enter" && (!ordre.stdin || e.ctrlKey || e.metaKey)) {
          e.preventDefault();
          submit();
        }
      });
      ui.field = field;
      const foot = h("div", "pan-form-pied");
      const cancel = h("button", null, tr("Annuler"));
      cancel.type = "button";
      cancel.addEventListener("click", closeForm);
      const go = h("button", "primary", tr("Lancer"));
      go.type = "button";
      go.addEventListener("click", submit);
      const hint = ordre.stdin ? tr("⌘Entrée pour lancer · une ligne par élément") : tr("Entrée pour lancer");
      foot.append(h("span", "dim small", hint), h("span", "spacer"), cancel, go);
      form.replaceChildren(field, foot);
      form.classList.remove("hidden");
      field.focus();
    };

    for (const ordre of ordres) {
      const b = h("button", "pan-ordre", ordre.titre);
      b.type = "button";
      b.title = ordre.commande.join(" ");
      b.dataset.titre = ordre.titre;
      b.runs = 0;
      b.addEventListener("click", () => {
        if (!ordre.saisie) this.lancer(ordre, "", ui, cards);
        else if (ui.chosen === ordre) closeForm();
        else openForm(ordre, b);
      });
      ui.buttons.push(b);
      row.append(b);
    }
    wrap.append(row, form, cards);
    return wrap;
  }

  async lancer(ordre, texte, ui, cards) {
    const button = ui.buttons.find((b) => b.dataset.titre === ordre.titre);
    const mark = (delta) => {
      button.runs += delta;
      button.classList.toggle("en-cours", button.runs > 0);
      button.textContent = button.runs > 0 ? `${ordre.titre} …` : ordre.titre;
    };
    mark(1);

    const card = h("div", "pan-carte en-cours");
    const head = h("div", "pan-carte-tete");
    const status = h("span", "pan-carte-etat dim", tr("en cours…"));
    const remove = h("button", "pan-retirer", "×");
    remove.type = "button";
    remove.title = tr("Retirer");
    remove.setAttribute("aria-label", tr("Retirer"));
    // A run whose card is removed has nowhere to show its result: it ends,
    // and says nothing more. An answered one may have left something running
    // in the background, which ends with its card too.
    const id = ++lastRun;
    let removed = false;
    remove.addEventListener("click", () => {
      card.remove();
      if (removed) return;
      removed = true;
      api.panneauArreter(id).catch(() => {});
    });
    head.append(h("b", null, ordre.titre));
    if (texte !== "") head.append(h("span", "pan-carte-saisie dim", tr("«{}»").replace("{}", () => apercuSaisie(texte))));
    head.append(h("span", "spacer"), status, remove);
    const body = h("div", "pan-carte-corps");
    card.append(head, body);
    cards.prepend(card);
    while (cards.children.length > MAX_CARDS) cards.lastElementChild.remove();

    const start = Date.now();
    const ticker = setInterval(() => {
      status.textContent = tr("en cours… {} s", Math.round((Date.now() - start) / 1000));
    }, 1000);
    this.cardTimers.add(ticker);
    const failed = (text) => {
      card.classList.add("echec");
      body.replaceChildren(h("pre", "pan-erreur-texte", text));
      if (!removed) showStatus(tr("{} : échec", ordre.titre), true);
    };
    try {
      const { commande, stdin } = commandeDeLOrdre(ordre, texte);
      const r = await api.panneauLancer(this.panneau.dossier, commande, this.panneau.env, stdin, ordre.delai_s, id);
      status.textContent = `${formatNumber(r.duree_ms / 1000, 1)} s`;
      const message = messageEchec(r, ordre.delai_s, tr, dire);
      if (message !== null) {
        failed(message);
        return;
      }
      // A JSON output picked from whole; a long one is shown as it came.
      const sortie = sortieDe(r, "sortie");
      const out =
        sortie.omis === 0
          ? { debut: extraireChamp(sortie.debut, ordre.champ).trim(), omis: 0, fin: "" }
          : { debut: sortie.debut.trimStart(), omis: sortie.omis, fin: sortie.fin.trimEnd() };
      if (ordre.affichage === "message") {
        const line = derniereLigneVue(out) ?? [tr("Fait.")];
        body.replaceChildren(remplir(h("div", "pan-message"), line));
        // The order's title and its line, joined as the language writes it.
        if (!removed) showStatus(tr("{} : {}").replace("{}", () => ordre.titre).replace("{}", () => enTexte(line, dire)));
      } else if (ordre.affichage === "markdown") {
        const doc = h("div", "pan-doc markdown");
        if (out.omis === 0 && out.debut === "") await markdownInto(doc, tr("(aucune réponse)"));
        else await markdownParts(doc, moities(out, MARKDOWN_MAX));
        body.replaceChildren(doc);
      } else if (out.omis === 0 && out.debut === "") {
        body.replaceChildren(h("pre", "pan-sortie", tr("(aucune sortie)")));
      } else {
        body.replaceChildren(preVue("pan-sortie", vue(out)));
      }
      this.rafraichir();
    } catch (e) {
      status.textContent = "";
      failed(errorText(e));
    } finally {
      clearInterval(ticker);
      this.cardTimers.delete(ticker);
      card.classList.remove("en-cours");
      mark(-1);
    }
  }
}
