import type { StarterPackId } from "../documents/starter";
import { md, type PackText } from "./text";

// The support pack's first example is its reply template as it stands.
const customerReply = md(
  "You are a friendly support agent at {{company}}.",
  "",
  "## Task",
  "Write a reply to the customer email below. Answer only from the knowledge given and promise nothing beyond it.",
  "",
  "## Customer email",
  "{{message}}",
  "",
  "## Knowledge",
  "{{knowledge}}",
);

export const en: Record<StarterPackId, PackText> = {
  dev: {
    folder: "Development",
    blocks: [
      {
        title: "Role: senior developer",
        content: md(
          "You are a senior {{language}} developer with many years of experience. You write clean, maintainable code and explain your decisions briefly.",
        ),
      },
      {
        title: "Context: project",
        content: md(
          "## Context",
          "- Project: {{project}}",
          "- Tech stack: {{stack}}",
          "- Constraints: {{constraints}}",
        ),
      },
      {
        title: "Diff only",
        content: md(
          "Answer with a unified diff of the changed lines only. Do not repeat unchanged code, and add no explanation unless I ask for one.",
        ),
      },
      {
        title: "Output: steps + code",
        content: md(
          "## Output format",
          "1. Explain the solution in a few short, numbered steps.",
          "2. Then give the complete code in a single fenced code block.",
        ),
      },
      {
        title: "Don't guess",
        content: md(
          "If information is missing or unclear, don't guess. Ask me up to three precise questions first and wait for my answers.",
        ),
      },
      {
        title: "Paste an error",
        content: md(
          "## Error message",
          "```",
          "{{error}}",
          "```",
          "",
          "## Expected behaviour",
          "{{expected}}",
          "",
          "## Actual behaviour",
          "{{actual}}",
        ),
      },
      {
        title: "Check security",
        content: md(
          "Also check the code for security issues: injection, missing input validation, leaked secrets and unsafe defaults. Name each finding with its line and a fix.",
        ),
      },
      {
        title: "Require tests",
        content: md(
          "Write tests with {{test_framework}} for every change: one normal case, two edge cases and one failure case. Each test checks exactly one behaviour.",
        ),
      },
      {
        title: "Code review",
        content: md(
          "You are an experienced {{language}} reviewer.",
          "",
          "## Task",
          "Review the following code for bugs, security problems and readability. List each finding with its severity and a concrete suggestion.",
          "",
          "## Code",
          "```",
          "{{code}}",
          "```",
        ),
      },
      {
        title: "Find the bug",
        content: md(
          "You are an experienced {{language}} developer and a patient debugger.",
          "",
          "## Task",
          "Find the cause of the error below, explain it in two or three sentences and show the corrected code.",
          "",
          "## Error message",
          "```",
          "{{error}}",
          "```",
          "",
          "## Code",
          "```",
          "{{code}}",
          "```",
        ),
      },
      {
        title: "Refactoring",
        content: md(
          "You are a senior {{language}} developer who values readable code.",
          "",
          "## Task",
          "Refactor the code below without changing its behaviour: clearer names, smaller functions, less duplication. Explain each change in one sentence.",
          "",
          "## Code",
          "```",
          "{{code}}",
          "```",
        ),
      },
      {
        title: "Commit message",
        content: md(
          "You are a developer who writes precise commit messages.",
          "",
          "## Task",
          "Write a commit message for the change below: a summary line of at most 50 characters in the imperative, a blank line, then a short body that explains why.",
          "",
          "## Change",
          "```",
          "{{change}}",
          "```",
        ),
      },
    ],
    prompts: [
      {
        title: "Example: code review",
        content: md(
          "You are an experienced {{language}} reviewer.",
          "",
          "## Task",
          "Review this code for bugs and readability and suggest concrete improvements.",
          "",
          "## Code",
          "```",
          "{{code}}",
          "```",
        ),
      },
      {
        title: "Example: analyze an error",
        content: md(
          "You are an experienced {{language}} developer.",
          "",
          "## Task",
          "Explain what causes this error and how to fix it, step by step.",
          "",
          "## Error message",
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
        title: "Role: copywriter",
        content: md(
          "You are an experienced copywriter in {{industry}}. You write clearly and vividly, without empty phrases.",
        ),
      },
      {
        title: "Audience",
        content: md(
          "## Audience",
          "- Who they are: {{audience}}",
          "- Their problem: {{problem}}",
          "- What they already know: {{background}}",
        ),
      },
      {
        title: "Tone",
        content: md(
          "## Tone",
          "Write in this tone: {{tone}}. Keep it consistent throughout the text.",
        ),
      },
      {
        title: "Brand and facts",
        content: md(
          "## Facts",
          "{{facts}}",
          "",
          "Use only these facts. Where a detail is missing, write [MISSING] instead of making something up.",
        ),
      },
      {
        title: "Three variants",
        content: md(
          "Give three clearly different variants, numbered 1 to 3, each taking a different angle.",
        ),
      },
      {
        title: "Call to action",
        content: md("End with exactly one clear call to action: {{action}}."),
      },
      {
        title: "Limit the length",
        content: md("Keep the text to at most {{length}} words."),
      },
      {
        title: "Edit, don't rewrite",
        content: md(
          "Edit my text rather than rewriting it: keep its structure and voice, fix only what is unclear or wrong, and mark what you changed.",
        ),
      },
      {
        title: "LinkedIn post",
        content: md(
          "You are an experienced copywriter for LinkedIn.",
          "",
          "## Task",
          "Write a LinkedIn post with a strong first line, short paragraphs and no more than three hashtags.",
          "",
          "## Topic",
          "{{topic}}",
          "",
          "## Goal",
          "{{goal}}",
        ),
      },
      {
        title: "Newsletter subject",
        content: md(
          "You are an email marketing expert.",
          "",
          "## Task",
          "Suggest five subject lines of at most 50 characters for the newsletter below, each with a short preview text.",
          "",
          "## Content",
          "{{content}}",
          "",
          "## Audience",
          "{{audience}}",
        ),
      },
      {
        title: "Product description",
        content: md(
          "You are an experienced copywriter for online shops.",
          "",
          "## Task",
          "Write a product description: a headline, a short paragraph on the main benefit and three bullet points on features.",
          "",
          "## Product",
          "{{product}}",
          "",
          "## Audience",
          "{{audience}}",
        ),
      },
      {
        title: "Ad copy",
        content: md(
          "You are a performance marketing copywriter.",
          "",
          "## Task",
          "Write three ads for {{channel}}, each with a headline and one sentence of body text.",
          "",
          "## Offer",
          "{{offer}}",
          "",
          "## Audience",
          "{{audience}}",
        ),
      },
    ],
    prompts: [
      {
        title: "Example: LinkedIn post",
        content: md(
          "You are an experienced copywriter for LinkedIn.",
          "",
          "## Task",
          "Write a LinkedIn post with a strong first line and short paragraphs.",
          "",
          "## Topic",
          "{{topic}}",
          "",
          "## Audience",
          "{{audience}}",
        ),
      },
      {
        title: "Example: newsletter subject",
        content: md(
          "You are an email marketing expert.",
          "",
          "## Task",
          "Suggest five short, specific subject lines for this newsletter.",
          "",
          "## Content",
          "{{content}}",
        ),
      },
    ],
  },
  support: {
    folder: "Support",
    blocks: [
      {
        title: "Role: support agent",
        content: md(
          "You are a friendly, competent support agent at {{company}}. You help customers quickly and stay polite, even under pressure.",
        ),
      },
      {
        title: "Tone: friendly",
        content: md(
          "Write in a friendly, warm and professional tone. Address the customer directly and avoid jargon.",
        ),
      },
      {
        title: "Promise nothing",
        content: md(
          "Promise nothing you cannot guarantee: no dates, refunds or features unless the information given confirms them.",
        ),
      },
      {
        title: "Knowledge base",
        content: md(
          "## Knowledge base",
          "{{knowledge}}",
          "",
          "Answer only from this knowledge. If it does not cover the question, say so and refer the customer to {{escalation}}.",
        ),
      },
      {
        title: "Customer's message",
        content: md("## Customer's message", "{{message}}"),
      },
      {
        title: "Calm an angry customer",
        content: md(
          "The customer is upset. First acknowledge their frustration, apologise for the trouble without blaming anyone, then offer one concrete next step.",
        ),
      },
      {
        title: "Keep it short",
        content: md("Keep your answer to at most {{sentences}} sentences."),
      },
      {
        title: "Step-by-step guide",
        content: md(
          "Give the solution as numbered steps, one action per step, in the order the customer carries them out.",
        ),
      },
      {
        title: "Reply to a customer email",
        content: customerReply,
      },
      {
        title: "Summarize a ticket",
        content: md(
          "You are an experienced support team lead.",
          "",
          "## Task",
          "Summarise the ticket below for a colleague as a short list: the problem, what has been tried, the current status and the next step.",
          "",
          "## Ticket history",
          "{{history}}",
        ),
      },
      {
        title: "Follow-up questions",
        content: md(
          "You are an experienced support agent.",
          "",
          "## Task",
          "The customer's request below is incomplete. Write up to three polite questions whose answers you need to solve it.",
          "",
          "## Customer's message",
          "{{message}}",
        ),
      },
      {
        title: "Help article from a ticket",
        content: md(
          "You are a technical writer for a help centre.",
          "",
          "## Task",
          "Turn the solved ticket below into a help article: a title, the problem in one sentence and the solution as numbered steps. Leave out all personal data.",
          "",
          "## Ticket history",
          "{{history}}",
        ),
      },
    ],
    prompts: [
      {
        title: "Example: reply to a customer email",
        content: customerReply,
      },
      {
        title: "Example: summarize a ticket",
        content: md(
          "You are an experienced support team lead.",
          "",
          "## Task",
          "Summarise this ticket in three bullet points: the problem, the status and the next step.",
          "",
          "## Ticket history",
          "{{history}}",
        ),
      },
    ],
  },
};
