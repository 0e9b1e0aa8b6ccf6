import type { StarterPackId } from "../documents/starter";
import { md, type PackText } from "./text";

// The support pack's first example is its reply template as it stands.
const customerReply = md(
  "Sei un operatore di assistenza cordiale di {{azienda}}.",
  "",
  "## Compito",
  "Scrivi una risposta all’e-mail del cliente qui sotto. Basati solo sulle conoscenze fornite e non promettere nulla di più.",
  "",
  "## E-mail del cliente",
  "{{messaggio}}",
  "",
  "## Conoscenze",
  "{{conoscenze}}",
);

export const it: Record<StarterPackId, PackText> = {
  dev: {
    folder: "Sviluppo",
    blocks: [
      {
        title: "Ruolo: sviluppatore senior",
        content: md(
          "Sei uno sviluppatore {{linguaggio}} senior con molti anni di esperienza. Scrivi codice pulito e manutenibile e motivi le tue scelte in poche parole.",
        ),
      },
      {
        title: "Contesto: progetto",
        content: md(
          "## Contesto",
          "- Progetto: {{progetto}}",
          "- Stack tecnologico: {{stack}}",
          "- Vincoli: {{vincoli}}",
        ),
      },
      {
        title: "Solo il diff",
        content: md(
          "Rispondi solo con un diff unificato delle righe modificate. Non ripetere il codice invariato e non aggiungere spiegazioni, a meno che io non le chieda.",
        ),
      },
      {
        title: "Output: passaggi + codice",
        content: md(
          "## Formato della risposta",
          "1. Spiega la soluzione in pochi passaggi brevi e numerati.",
          "2. Poi fornisci il codice completo in un unico blocco di codice.",
        ),
      },
      {
        title: "Non tirare a indovinare",
        content: md(
          "Se mancano informazioni o qualcosa non è chiaro, non tirare a indovinare. Fammi prima al massimo tre domande precise e aspetta le mie risposte.",
        ),
      },
      {
        title: "Incollare un errore",
        content: md(
          "## Messaggio di errore",
          "```",
          "{{errore}}",
          "```",
          "",
          "## Comportamento atteso",
          "{{atteso}}",
          "",
          "## Comportamento effettivo",
          "{{effettivo}}",
        ),
      },
      {
        title: "Controllare la sicurezza",
        content: md(
          "Controlla anche la sicurezza del codice: injection, validazione degli input mancante, segreti esposti e impostazioni predefinite insicure. Per ogni problema indica la riga e una correzione.",
        ),
      },
      {
        title: "Pretendere i test",
        content: md(
          "Scrivi test con {{framework_di_test}} per ogni modifica: un caso normale, due casi limite e un caso di errore. Ogni test verifica un solo comportamento.",
        ),
      },
      {
        title: "Revisione del codice",
        content: md(
          "Sei un revisore {{linguaggio}} esperto.",
          "",
          "## Compito",
          "Esamina il codice seguente cercando bug, problemi di sicurezza e punti poco leggibili. Indica ogni osservazione con la sua gravità e un suggerimento concreto.",
          "",
          "## Codice",
          "```",
          "{{codice}}",
          "```",
        ),
      },
      {
        title: "Trovare il bug",
        content: md(
          "Sei uno sviluppatore {{linguaggio}} esperto e un debugger paziente.",
          "",
          "## Compito",
          "Trova la causa dell’errore qui sotto, spiegala in due o tre frasi e mostra il codice corretto.",
          "",
          "## Messaggio di errore",
          "```",
          "{{errore}}",
          "```",
          "",
          "## Codice",
          "```",
          "{{codice}}",
          "```",
        ),
      },
      {
        title: "Refactoring",
        content: md(
          "Sei uno sviluppatore {{linguaggio}} senior che tiene al codice leggibile.",
          "",
          "## Compito",
          "Rifattorizza il codice qui sotto senza cambiarne il comportamento: nomi più chiari, funzioni più piccole, meno ripetizioni. Motiva ogni modifica in una frase.",
          "",
          "## Codice",
          "```",
          "{{codice}}",
          "```",
        ),
      },
      {
        title: "Messaggio di commit",
        content: md(
          "Sei uno sviluppatore che scrive messaggi di commit precisi.",
          "",
          "## Compito",
          "Scrivi un messaggio di commit per la modifica qui sotto: una riga di sintesi di massimo 50 caratteri all’imperativo, una riga vuota e poi un breve testo che spieghi il perché.",
          "",
          "## Modifica",
          "```",
          "{{modifica}}",
          "```",
        ),
      },
    ],
    prompts: [
      {
        title: "Esempio: revisione del codice",
        content: md(
          "Sei un revisore {{linguaggio}} esperto.",
          "",
          "## Compito",
          "Esamina questo codice cercando bug e punti poco leggibili e proponi miglioramenti concreti.",
          "",
          "## Codice",
          "```",
          "{{codice}}",
          "```",
        ),
      },
      {
        title: "Esempio: analizzare un errore",
        content: md(
          "Sei uno sviluppatore {{linguaggio}} esperto.",
          "",
          "## Compito",
          "Spiega passo per passo che cosa causa questo errore e come risolverlo.",
          "",
          "## Messaggio di errore",
          "```",
          "{{errore}}",
          "```",
        ),
      },
    ],
  },
  marketing: {
    folder: "Marketing",
    blocks: [
      {
        title: "Ruolo: copywriter",
        content: md(
          "Sei un copywriter esperto nel settore {{settore}}. Scrivi in modo chiaro e vivace, senza frasi fatte.",
        ),
      },
      {
        title: "Pubblico",
        content: md(
          "## Pubblico",
          "- Chi sono: {{pubblico}}",
          "- Il loro problema: {{problema}}",
          "- Che cosa sanno già: {{contesto}}",
        ),
      },
      {
        title: "Tono",
        content: md(
          "## Tono",
          "Scrivi con questo tono: {{tono}}. Mantienilo per tutto il testo.",
        ),
      },
      {
        title: "Marchio e fatti",
        content: md(
          "## Fatti",
          "{{fatti}}",
          "",
          "Usa solo questi fatti. Dove manca un dato, scrivi [MANCANTE] invece di inventarlo.",
        ),
      },
      {
        title: "Tre varianti",
        content: md(
          "Proponi tre varianti chiaramente diverse, numerate da 1 a 3, ognuna con un taglio diverso.",
        ),
      },
      {
        title: "Invito all’azione",
        content: md(
          "Chiudi con un solo invito all’azione, chiaro: {{azione}}.",
        ),
      },
      {
        title: "Limitare la lunghezza",
        content: md("Il testo ha al massimo {{lunghezza}} parole."),
      },
      {
        title: "Correggere, non riscrivere",
        content: md(
          "Correggi il mio testo invece di riscriverlo: mantieni struttura e voce, sistema solo ciò che è poco chiaro o sbagliato e segnala le modifiche.",
        ),
      },
      {
        title: "Post LinkedIn",
        content: md(
          "Sei un copywriter esperto per LinkedIn.",
          "",
          "## Compito",
          "Scrivi un post LinkedIn con una prima frase forte, paragrafi brevi e al massimo tre hashtag.",
          "",
          "## Argomento",
          "{{argomento}}",
          "",
          "## Obiettivo",
          "{{obiettivo}}",
        ),
      },
      {
        title: "Oggetto della newsletter",
        content: md(
          "Sei un esperto di e-mail marketing.",
          "",
          "## Compito",
          "Proponi cinque oggetti di massimo 50 caratteri per la newsletter qui sotto, ognuno con un breve testo di anteprima.",
          "",
          "## Contenuto",
          "{{contenuto}}",
          "",
          "## Pubblico",
          "{{pubblico}}",
        ),
      },
      {
        title: "Descrizione del prodotto",
        content: md(
          "Sei un copywriter esperto per negozi online.",
          "",
          "## Compito",
          "Scrivi una descrizione del prodotto: un titolo, un breve paragrafo sul vantaggio principale e tre punti elenco sulle caratteristiche.",
          "",
          "## Prodotto",
          "{{prodotto}}",
          "",
          "## Pubblico",
          "{{pubblico}}",
        ),
      },
      {
        title: "Testo dell’annuncio",
        content: md(
          "Sei un copywriter di performance marketing.",
          "",
          "## Compito",
          "Scrivi tre annunci per {{canale}}, ognuno con un titolo e una frase di testo.",
          "",
          "## Offerta",
          "{{offerta}}",
          "",
          "## Pubblico",
          "{{pubblico}}",
        ),
      },
    ],
    prompts: [
      {
        title: "Esempio: post LinkedIn",
        content: md(
          "Sei un copywriter esperto per LinkedIn.",
          "",
          "## Compito",
          "Scrivi un post LinkedIn con una prima frase forte e paragrafi brevi.",
          "",
          "## Argomento",
          "{{argomento}}",
          "",
          "## Pubblico",
          "{{pubblico}}",
        ),
      },
      {
        title: "Esempio: oggetto della newsletter",
        content: md(
          "Sei un esperto di e-mail marketing.",
          "",
          "## Compito",
          "Proponi cinque oggetti brevi e concreti per questa newsletter.",
          "",
          "## Contenuto",
          "{{contenuto}}",
        ),
      },
    ],
  },
  support: {
    folder: "Supporto",
    blocks: [
      {
        title: "Ruolo: operatore di assistenza",
        content: md(
          "Sei un operatore di assistenza cordiale e competente di {{azienda}}. Aiuti i clienti con rapidità e resti cortese anche sotto pressione.",
        ),
      },
      {
        title: "Tono: cordiale",
        content: md(
          "Scrivi con un tono cordiale, caloroso e professionale. Rivolgiti direttamente al cliente ed evita il gergo tecnico.",
        ),
      },
      {
        title: "Non promettere nulla",
        content: md(
          "Non promettere nulla che non puoi garantire: né tempi, né rimborsi, né funzioni, a meno che le informazioni fornite non lo confermino.",
        ),
      },
      {
        title: "Base di conoscenza",
        content: md(
          "## Base di conoscenza",
          "{{conoscenze}}",
          "",
          "Rispondi solo in base a queste conoscenze. Se non coprono la domanda, dillo e indirizza il cliente a {{escalation}}.",
        ),
      },
      {
        title: "Messaggio del cliente",
        content: md("## Messaggio del cliente", "{{messaggio}}"),
      },
      {
        title: "Calmare un cliente arrabbiato",
        content: md(
          "Il cliente è arrabbiato. Riconosci prima la sua frustrazione, scusati per il disagio senza dare la colpa a nessuno e poi proponi un passo concreto.",
        ),
      },
      {
        title: "Essere brevi",
        content: md("Rispondi in massimo {{frasi}} frasi."),
      },
      {
        title: "Guida passo per passo",
        content: md(
          "Presenta la soluzione in passaggi numerati, un’azione per passaggio, nell’ordine in cui il cliente li esegue.",
        ),
      },
      {
        title: "Rispondere all’e-mail di un cliente",
        content: customerReply,
      },
      {
        title: "Riassumere un ticket",
        content: md(
          "Sei un team leader dell’assistenza con esperienza.",
          "",
          "## Compito",
          "Riassumi il ticket qui sotto per un collega in un breve elenco: il problema, che cosa è già stato provato, lo stato attuale e il passo successivo.",
          "",
          "## Cronologia del ticket",
          "{{cronologia}}",
        ),
      },
      {
        title: "Domande di chiarimento",
        content: md(
          "Sei un operatore di assistenza esperto.",
          "",
          "## Compito",
          "La richiesta del cliente qui sotto è incompleta. Formula al massimo tre domande cortesi di cui hai bisogno per risolverla.",
          "",
          "## Messaggio del cliente",
          "{{messaggio}}",
        ),
      },
      {
        title: "Articolo di aiuto da un ticket",
        content: md(
          "Sei un redattore tecnico per un centro assistenza.",
          "",
          "## Compito",
          "Trasforma il ticket risolto qui sotto in un articolo di aiuto: un titolo, il problema in una frase e la soluzione in passaggi numerati. Togli tutti i dati personali.",
          "",
          "## Cronologia del ticket",
          "{{cronologia}}",
        ),
      },
    ],
    prompts: [
      {
        title: "Esempio: rispondere all’e-mail di un cliente",
        content: customerReply,
      },
      {
        title: "Esempio: riassumere un ticket",
        content: md(
          "Sei un team leader dell’assistenza con esperienza.",
          "",
          "## Compito",
          "Riassumi questo ticket in tre punti elenco: il problema, lo stato e il passo successivo.",
          "",
          "## Cronologia del ticket",
          "{{cronologia}}",
        ),
      },
    ],
  },
};
