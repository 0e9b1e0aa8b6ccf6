import type { StarterPackId } from "../documents/starter";
import { md, type PackText } from "./text";

// The support pack's first example is its reply template as it stands.
const customerReply = md(
  "Eres un agente de soporte amable de {{empresa}}.",
  "",
  "## Tarea",
  "Redacta una respuesta al correo del cliente que aparece abajo. Básate solo en el conocimiento indicado y no prometas nada más allá.",
  "",
  "## Correo del cliente",
  "{{mensaje}}",
  "",
  "## Conocimiento",
  "{{conocimiento}}",
);

export const es: Record<StarterPackId, PackText> = {
  dev: {
    folder: "Desarrollo",
    blocks: [
      {
        title: "Rol: desarrollador sénior",
        content: md(
          "Eres un desarrollador sénior de {{lenguaje}} con muchos años de experiencia. Escribes código limpio y mantenible y justificas tus decisiones en pocas palabras.",
        ),
      },
      {
        title: "Contexto: proyecto",
        content: md(
          "## Contexto",
          "- Proyecto: {{proyecto}}",
          "- Stack tecnológico: {{stack}}",
          "- Restricciones: {{restricciones}}",
        ),
      },
      {
        title: "Solo el diff",
        content: md(
          "Responde solo con un diff unificado de las líneas modificadas. No repitas el código sin cambios ni añadas explicaciones, salvo que te las pida.",
        ),
      },
      {
        title: "Salida: pasos + código",
        content: md(
          "## Formato de salida",
          "1. Explica la solución en unos pocos pasos breves y numerados.",
          "2. Después da el código completo en un único bloque de código.",
        ),
      },
      {
        title: "No adivines",
        content: md(
          "Si falta información o algo no está claro, no adivines. Hazme primero como mucho tres preguntas concretas y espera mis respuestas.",
        ),
      },
      {
        title: "Pegar un error",
        content: md(
          "## Mensaje de error",
          "```",
          "{{error}}",
          "```",
          "",
          "## Comportamiento esperado",
          "{{esperado}}",
          "",
          "## Comportamiento real",
          "{{real}}",
        ),
      },
      {
        title: "Revisar la seguridad",
        content: md(
          "Revisa también la seguridad del código: inyecciones, falta de validación de entradas, secretos expuestos y valores por defecto inseguros. Indica en cada hallazgo la línea y una solución.",
        ),
      },
      {
        title: "Exigir pruebas",
        content: md(
          "Escribe pruebas con {{framework_de_pruebas}} para cada cambio: un caso normal, dos casos límite y un caso de fallo. Cada prueba comprueba un solo comportamiento.",
        ),
      },
      {
        title: "Revisión de código",
        content: md(
          "Eres un revisor experimentado de {{lenguaje}}.",
          "",
          "## Tarea",
          "Revisa el siguiente código en busca de errores, problemas de seguridad y falta de legibilidad. Indica cada hallazgo con su gravedad y una propuesta concreta.",
          "",
          "## Código",
          "```",
          "{{codigo}}",
          "```",
        ),
      },
      {
        title: "Encontrar el fallo",
        content: md(
          "Eres un desarrollador experimentado de {{lenguaje}} y un depurador paciente.",
          "",
          "## Tarea",
          "Encuentra la causa del error de abajo, explícala en dos o tres frases y muestra el código corregido.",
          "",
          "## Mensaje de error",
          "```",
          "{{error}}",
          "```",
          "",
          "## Código",
          "```",
          "{{codigo}}",
          "```",
        ),
      },
      {
        title: "Refactorización",
        content: md(
          "Eres un desarrollador sénior de {{lenguaje}} que valora el código legible.",
          "",
          "## Tarea",
          "Refactoriza el código de abajo sin cambiar su comportamiento: nombres más claros, funciones más pequeñas, menos repetición. Justifica cada cambio en una frase.",
          "",
          "## Código",
          "```",
          "{{codigo}}",
          "```",
        ),
      },
      {
        title: "Mensaje de commit",
        content: md(
          "Eres un desarrollador que escribe mensajes de commit precisos.",
          "",
          "## Tarea",
          "Escribe un mensaje de commit para el cambio de abajo: una línea de resumen de 50 caracteres como máximo en imperativo, una línea en blanco y un texto breve que explique el porqué.",
          "",
          "## Cambio",
          "```",
          "{{cambio}}",
          "```",
        ),
      },
    ],
    prompts: [
      {
        title: "Ejemplo: revisión de código",
        content: md(
          "Eres un revisor experimentado de {{lenguaje}}.",
          "",
          "## Tarea",
          "Revisa este código en busca de errores y problemas de legibilidad y propone mejoras concretas.",
          "",
          "## Código",
          "```",
          "{{codigo}}",
          "```",
        ),
      },
      {
        title: "Ejemplo: analizar un error",
        content: md(
          "Eres un desarrollador experimentado de {{lenguaje}}.",
          "",
          "## Tarea",
          "Explica paso a paso qué causa este error y cómo solucionarlo.",
          "",
          "## Mensaje de error",
          "```",
          "{{error}}",
          "```",
        ),
      },
    ],
  },
  marketing: {
    folder: "Marketing",
    blocks: [
      {
        title: "Rol: redactor publicitario",
        content: md(
          "Eres un redactor publicitario con experiencia en el sector {{sector}}. Escribes con claridad y viveza, sin frases vacías.",
        ),
      },
      {
        title: "Público objetivo",
        content: md(
          "## Público objetivo",
          "- Quiénes son: {{publico}}",
          "- Su problema: {{problema}}",
          "- Lo que ya saben: {{contexto}}",
        ),
      },
      {
        title: "Tono",
        content: md(
          "## Tono",
          "Escribe con este tono: {{tono}}. Mantenlo de principio a fin.",
        ),
      },
      {
        title: "Marca y datos",
        content: md(
          "## Datos",
          "{{datos}}",
          "",
          "Usa solo estos datos. Donde falte algo, escribe [FALTA] en lugar de inventarlo.",
        ),
      },
      {
        title: "Tres variantes",
        content: md(
          "Ofrece tres variantes claramente distintas, numeradas del 1 al 3, cada una con un enfoque diferente.",
        ),
      },
      {
        title: "Llamada a la acción",
        content: md(
          "Termina con una sola llamada a la acción, clara: {{accion}}.",
        ),
      },
      {
        title: "Limitar la extensión",
        content: md("El texto tiene como máximo {{longitud}} palabras."),
      },
      {
        title: "Corregir, no reescribir",
        content: md(
          "Corrige mi texto en lugar de reescribirlo: conserva su estructura y su voz, arregla solo lo confuso o incorrecto y marca lo que cambies.",
        ),
      },
      {
        title: "Publicación de LinkedIn",
        content: md(
          "Eres un redactor experimentado para LinkedIn.",
          "",
          "## Tarea",
          "Escribe una publicación de LinkedIn con una primera frase potente, párrafos cortos y tres hashtags como máximo.",
          "",
          "## Tema",
          "{{tema}}",
          "",
          "## Objetivo",
          "{{objetivo}}",
        ),
      },
      {
        title: "Asunto del boletín",
        content: md(
          "Eres experto en email marketing.",
          "",
          "## Tarea",
          "Propón cinco asuntos de 50 caracteres como máximo para el boletín de abajo, cada uno con un breve texto de vista previa.",
          "",
          "## Contenido",
          "{{contenido}}",
          "",
          "## Público objetivo",
          "{{publico}}",
        ),
      },
      {
        title: "Descripción de producto",
        content: md(
          "Eres un redactor experimentado para tiendas online.",
          "",
          "## Tarea",
          "Escribe una descripción de producto: un titular, un párrafo breve sobre el beneficio principal y tres viñetas con las características.",
          "",
          "## Producto",
          "{{producto}}",
          "",
          "## Público objetivo",
          "{{publico}}",
        ),
      },
      {
        title: "Texto de anuncio",
        content: md(
          "Eres redactor de marketing de resultados.",
          "",
          "## Tarea",
          "Escribe tres anuncios para {{canal}}, cada uno con un titular y una frase de texto.",
          "",
          "## Oferta",
          "{{oferta}}",
          "",
          "## Público objetivo",
          "{{publico}}",
        ),
      },
    ],
    prompts: [
      {
        title: "Ejemplo: publicación de LinkedIn",
        content: md(
          "Eres un redactor experimentado para LinkedIn.",
          "",
          "## Tarea",
          "Escribe una publicación de LinkedIn con una primera frase potente y párrafos cortos.",
          "",
          "## Tema",
          "{{tema}}",
          "",
          "## Público objetivo",
          "{{publico}}",
        ),
      },
      {
        title: "Ejemplo: asunto del boletín",
        content: md(
          "Eres experto en email marketing.",
          "",
          "## Tarea",
          "Propón cinco asuntos breves y concretos para este boletín.",
          "",
          "## Contenido",
          "{{contenido}}",
        ),
      },
    ],
  },
  support: {
    folder: "Soporte",
    blocks: [
      {
        title: "Rol: agente de soporte",
        content: md(
          "Eres un agente de soporte amable y competente de {{empresa}}. Ayudas a los clientes con rapidez y mantienes la cortesía incluso bajo presión.",
        ),
      },
      {
        title: "Tono: amable",
        content: md(
          "Escribe con un tono amable, cercano y profesional. Dirígete al cliente directamente y evita la jerga técnica.",
        ),
      },
      {
        title: "No prometer nada",
        content: md(
          "No prometas nada que no puedas garantizar: ni plazos, ni reembolsos, ni funciones, salvo que la información facilitada lo confirme.",
        ),
      },
      {
        title: "Base de conocimiento",
        content: md(
          "## Base de conocimiento",
          "{{conocimiento}}",
          "",
          "Responde solo a partir de este conocimiento. Si no cubre la pregunta, dilo y remite al cliente a {{escalado}}.",
        ),
      },
      {
        title: "Mensaje del cliente",
        content: md("## Mensaje del cliente", "{{mensaje}}"),
      },
      {
        title: "Calmar a un cliente enfadado",
        content: md(
          "El cliente está molesto. Reconoce primero su frustración, discúlpate por las molestias sin culpar a nadie y ofrece después un paso concreto.",
        ),
      },
      {
        title: "Ser breve",
        content: md("Responde en {{frases}} frases como máximo."),
      },
      {
        title: "Guía paso a paso",
        content: md(
          "Da la solución en pasos numerados, una acción por paso, en el orden en que el cliente los realiza.",
        ),
      },
      {
        title: "Responder a un correo de cliente",
        content: customerReply,
      },
      {
        title: "Resumir un ticket",
        content: md(
          "Eres responsable de un equipo de soporte con experiencia.",
          "",
          "## Tarea",
          "Resume el ticket de abajo para un compañero en una lista breve: el problema, lo que ya se ha probado, el estado actual y el siguiente paso.",
          "",
          "## Historial del ticket",
          "{{historial}}",
        ),
      },
      {
        title: "Preguntas de seguimiento",
        content: md(
          "Eres un agente de soporte con experiencia.",
          "",
          "## Tarea",
          "La consulta del cliente de abajo está incompleta. Formula como mucho tres preguntas amables cuyas respuestas necesitas para resolverla.",
          "",
          "## Mensaje del cliente",
          "{{mensaje}}",
        ),
      },
      {
        title: "Artículo de ayuda a partir de un ticket",
        content: md(
          "Eres redactor técnico de un centro de ayuda.",
          "",
          "## Tarea",
          "Convierte el ticket resuelto de abajo en un artículo de ayuda: un título, el problema en una frase y la solución en pasos numerados. Omite todos los datos personales.",
          "",
          "## Historial del ticket",
          "{{historial}}",
        ),
      },
    ],
    prompts: [
      {
        title: "Ejemplo: responder a un correo de cliente",
        content: customerReply,
      },
      {
        title: "Ejemplo: resumir un ticket",
        content: md(
          "Eres responsable de un equipo de soporte con experiencia.",
          "",
          "## Tarea",
          "Resume este ticket en tres viñetas: el problema, el estado y el siguiente paso.",
          "",
          "## Historial del ticket",
          "{{historial}}",
        ),
      },
    ],
  },
};
