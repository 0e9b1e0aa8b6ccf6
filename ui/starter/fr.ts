import type { StarterPackId } from "../documents/starter";
import { md, type PackText } from "./text";

// The support pack's first example is its reply template as it stands.
const customerReply = md(
  "Tu es un conseiller support aimable chez {{entreprise}}.",
  "",
  "## Tâche",
  "Rédige une réponse à l’e-mail du client ci-dessous. Appuie-toi uniquement sur les connaissances fournies et ne promets rien au-delà.",
  "",
  "## E-mail du client",
  "{{message}}",
  "",
  "## Connaissances",
  "{{connaissances}}",
);

export const fr: Record<StarterPackId, PackText> = {
  dev: {
    folder: "Développement",
    blocks: [
      {
        title: "Rôle : développeur senior",
        content: md(
          "Tu es un développeur {{langage}} senior avec de nombreuses années d’expérience. Tu écris du code propre et maintenable, et tu justifies brièvement tes choix.",
        ),
      },
      {
        title: "Contexte : projet",
        content: md(
          "## Contexte",
          "- Projet : {{projet}}",
          "- Stack technique : {{stack}}",
          "- Contraintes : {{contraintes}}",
        ),
      },
      {
        title: "Uniquement le diff",
        content: md(
          "Réponds uniquement par un diff unifié des lignes modifiées. Ne répète pas le code inchangé et n’ajoute aucune explication sauf si je la demande.",
        ),
      },
      {
        title: "Sortie : étapes + code",
        content: md(
          "## Format de sortie",
          "1. Explique la solution en quelques étapes courtes et numérotées.",
          "2. Donne ensuite le code complet dans un seul bloc de code.",
        ),
      },
      {
        title: "Ne pas deviner",
        content: md(
          "Si des informations manquent ou sont floues, ne devine pas. Pose-moi d’abord trois questions précises au maximum et attends mes réponses.",
        ),
      },
      {
        title: "Coller une erreur",
        content: md(
          "## Message d’erreur",
          "```",
          "{{erreur}}",
          "```",
          "",
          "## Comportement attendu",
          "{{attendu}}",
          "",
          "## Comportement constaté",
          "{{constate}}",
        ),
      },
      {
        title: "Vérifier la sécurité",
        content: md(
          "Vérifie aussi la sécurité du code : injections, validation des entrées manquante, secrets exposés et réglages par défaut dangereux. Indique pour chaque problème la ligne et une correction.",
        ),
      },
      {
        title: "Exiger des tests",
        content: md(
          "Écris des tests avec {{framework_de_test}} pour chaque modification : un cas normal, deux cas limites et un cas d’échec. Chaque test vérifie un seul comportement.",
        ),
      },
      {
        title: "Revue de code",
        content: md(
          "Tu es un relecteur {{langage}} expérimenté.",
          "",
          "## Tâche",
          "Examine le code suivant : bogues, failles de sécurité et lisibilité. Donne pour chaque remarque sa gravité et une suggestion concrète.",
          "",
          "## Code",
          "```",
          "{{code}}",
          "```",
        ),
      },
      {
        title: "Trouver le bogue",
        content: md(
          "Tu es un développeur {{langage}} expérimenté et un débogueur patient.",
          "",
          "## Tâche",
          "Trouve la cause de l’erreur ci-dessous, explique-la en deux ou trois phrases et montre le code corrigé.",
          "",
          "## Message d’erreur",
          "```",
          "{{erreur}}",
          "```",
          "",
          "## Code",
          "```",
          "{{code}}",
          "```",
        ),
      },
      {
        title: "Refactorisation",
        content: md(
          "Tu es un développeur {{langage}} senior attaché à la lisibilité.",
          "",
          "## Tâche",
          "Refactorise le code ci-dessous sans changer son comportement : noms plus clairs, fonctions plus courtes, moins de répétitions. Justifie chaque changement en une phrase.",
          "",
          "## Code",
          "```",
          "{{code}}",
          "```",
        ),
      },
      {
        title: "Message de commit",
        content: md(
          "Tu es un développeur qui rédige des messages de commit précis.",
          "",
          "## Tâche",
          "Rédige un message de commit pour la modification ci-dessous : un résumé de 50 caractères au plus à l’impératif, une ligne vide, puis un court texte qui explique pourquoi.",
          "",
          "## Modification",
          "```",
          "{{modification}}",
          "```",
        ),
      },
    ],
    prompts: [
      {
        title: "Exemple : revue de code",
        content: md(
          "Tu es un relecteur {{langage}} expérimenté.",
          "",
          "## Tâche",
          "Examine ce code (bogues et lisibilité) et propose des améliorations concrètes.",
          "",
          "## Code",
          "```",
          "{{code}}",
          "```",
        ),
      },
      {
        title: "Exemple : analyser une erreur",
        content: md(
          "Tu es un développeur {{langage}} expérimenté.",
          "",
          "## Tâche",
          "Explique étape par étape d’où vient cette erreur et comment la corriger.",
          "",
          "## Message d’erreur",
          "```",
          "{{erreur}}",
          "```",
        ),
      },
    ],
  },
  marketing: {
    folder: "Marketing",
    blocks: [
      {
        title: "Rôle : rédacteur",
        content: md(
          "Tu es un rédacteur publicitaire expérimenté dans le secteur {{secteur}}. Tu écris de façon claire et vivante, sans formules creuses.",
        ),
      },
      {
        title: "Public cible",
        content: md(
          "## Public cible",
          "- Qui : {{public}}",
          "- Son problème : {{probleme}}",
          "- Ce qu’il sait déjà : {{contexte}}",
        ),
      },
      {
        title: "Ton",
        content: md(
          "## Ton",
          "Adopte ce ton : {{ton}}. Garde-le du début à la fin du texte.",
        ),
      },
      {
        title: "Marque et faits",
        content: md(
          "## Faits",
          "{{faits}}",
          "",
          "N’utilise que ces faits. Là où une information manque, écris [MANQUANT] au lieu d’inventer.",
        ),
      },
      {
        title: "Trois variantes",
        content: md(
          "Propose trois variantes nettement différentes, numérotées de 1 à 3, chacune avec un angle différent.",
        ),
      },
      {
        title: "Appel à l’action",
        content: md(
          "Termine par un seul appel à l’action, clair : {{action}}.",
        ),
      },
      {
        title: "Limiter la longueur",
        content: md("Le texte compte au plus {{longueur}} mots."),
      },
      {
        title: "Retoucher, pas réécrire",
        content: md(
          "Retouche mon texte au lieu de le réécrire : garde sa structure et sa voix, corrige seulement ce qui est flou ou faux, et signale tes modifications.",
        ),
      },
      {
        title: "Post LinkedIn",
        content: md(
          "Tu es un rédacteur expérimenté pour LinkedIn.",
          "",
          "## Tâche",
          "Rédige un post LinkedIn avec une première phrase accrocheuse, des paragraphes courts et trois hashtags au plus.",
          "",
          "## Sujet",
          "{{sujet}}",
          "",
          "## Objectif",
          "{{objectif}}",
        ),
      },
      {
        title: "Objet de newsletter",
        content: md(
          "Tu es expert en e-mail marketing.",
          "",
          "## Tâche",
          "Propose cinq objets de 50 caractères au plus pour la newsletter ci-dessous, chacun avec un court texte d’aperçu.",
          "",
          "## Contenu",
          "{{contenu}}",
          "",
          "## Public cible",
          "{{public}}",
        ),
      },
      {
        title: "Fiche produit",
        content: md(
          "Tu es un rédacteur expérimenté pour les boutiques en ligne.",
          "",
          "## Tâche",
          "Rédige une fiche produit : un titre, un court paragraphe sur le principal bénéfice et trois puces sur les caractéristiques.",
          "",
          "## Produit",
          "{{produit}}",
          "",
          "## Public cible",
          "{{public}}",
        ),
      },
      {
        title: "Texte publicitaire",
        content: md(
          "Tu es rédacteur en marketing à la performance.",
          "",
          "## Tâche",
          "Écris trois annonces pour {{canal}}, chacune avec un titre et une phrase de texte.",
          "",
          "## Offre",
          "{{offre}}",
          "",
          "## Public cible",
          "{{public}}",
        ),
      },
    ],
    prompts: [
      {
        title: "Exemple : post LinkedIn",
        content: md(
          "Tu es un rédacteur expérimenté pour LinkedIn.",
          "",
          "## Tâche",
          "Rédige un post LinkedIn avec une première phrase accrocheuse et des paragraphes courts.",
          "",
          "## Sujet",
          "{{sujet}}",
          "",
          "## Public cible",
          "{{public}}",
        ),
      },
      {
        title: "Exemple : objet de newsletter",
        content: md(
          "Tu es expert en e-mail marketing.",
          "",
          "## Tâche",
          "Propose cinq objets courts et concrets pour cette newsletter.",
          "",
          "## Contenu",
          "{{contenu}}",
        ),
      },
    ],
  },
  support: {
    folder: "Support",
    blocks: [
      {
        title: "Rôle : conseiller support",
        content: md(
          "Tu es un conseiller support aimable et compétent chez {{entreprise}}. Tu aides les clients rapidement et tu restes courtois, même sous pression.",
        ),
      },
      {
        title: "Ton : aimable",
        content: md(
          "Écris sur un ton aimable, chaleureux et professionnel. Adresse-toi directement au client et évite le jargon.",
        ),
      },
      {
        title: "Ne rien promettre",
        content: md(
          "Ne promets rien que tu ne puisses garantir : ni délai, ni remboursement, ni fonctionnalité, sauf si les informations fournies le confirment.",
        ),
      },
      {
        title: "Base de connaissances",
        content: md(
          "## Base de connaissances",
          "{{connaissances}}",
          "",
          "Réponds uniquement à partir de ces connaissances. Si elles ne couvrent pas la question, dis-le et oriente le client vers {{escalade}}.",
        ),
      },
      {
        title: "Message du client",
        content: md("## Message du client", "{{message}}"),
      },
      {
        title: "Apaiser un client mécontent",
        content: md(
          "Le client est contrarié. Reconnais d’abord son agacement, excuse-toi pour le désagrément sans accuser personne, puis propose une étape concrète.",
        ),
      },
      {
        title: "Rester bref",
        content: md("Réponds en {{phrases}} phrases au maximum."),
      },
      {
        title: "Guide pas à pas",
        content: md(
          "Présente la solution en étapes numérotées, une action par étape, dans l’ordre où le client les effectue.",
        ),
      },
      {
        title: "Répondre à un e-mail client",
        content: customerReply,
      },
      {
        title: "Résumer un ticket",
        content: md(
          "Tu es responsable d’une équipe support expérimentée.",
          "",
          "## Tâche",
          "Résume le ticket ci-dessous pour un collègue sous forme de courte liste : le problème, ce qui a été essayé, l’état actuel et la prochaine étape.",
          "",
          "## Historique du ticket",
          "{{historique}}",
        ),
      },
      {
        title: "Questions de précision",
        content: md(
          "Tu es un conseiller support expérimenté.",
          "",
          "## Tâche",
          "La demande du client ci-dessous est incomplète. Formule au plus trois questions polies dont tu as besoin pour la résoudre.",
          "",
          "## Message du client",
          "{{message}}",
        ),
      },
      {
        title: "Article d’aide à partir d’un ticket",
        content: md(
          "Tu es rédacteur technique pour un centre d’aide.",
          "",
          "## Tâche",
          "Transforme le ticket résolu ci-dessous en article d’aide : un titre, le problème en une phrase et la solution en étapes numérotées. Retire toutes les données personnelles.",
          "",
          "## Historique du ticket",
          "{{historique}}",
        ),
      },
    ],
    prompts: [
      {
        title: "Exemple : répondre à un e-mail client",
        content: customerReply,
      },
      {
        title: "Exemple : résumer un ticket",
        content: md(
          "Tu es responsable d’une équipe support expérimentée.",
          "",
          "## Tâche",
          "Résume ce ticket en trois puces : le problème, l’état actuel et la prochaine étape.",
          "",
          "## Historique du ticket",
          "{{historique}}",
        ),
      },
    ],
  },
};
