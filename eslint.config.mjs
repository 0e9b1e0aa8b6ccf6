// The page's TypeScript (and the benchmarks' page modules): ESLint's recommended rules and
// typescript-eslint's recommended type-checked rules.
import js from "@eslint/js";
import tseslint from "typescript-eslint";

export default tseslint.config(
  { ignores: ["dist/", "build/", "build-release/", "generated/", "node_modules/"] },
  {
    files: ["ui/**/*.{ts,tsx}", "bench/*_page.ts"],
    extends: [js.configs.recommended, tseslint.configs.recommendedTypeChecked],
    languageOptions: {
      parserOptions: {
        projectService: { allowDefaultProject: ["bench/*_page.ts"] },
        tsconfigRootDir: import.meta.dirname,
      },
    },
    linterOptions: { reportUnusedDisableDirectives: "error" },
    rules: {
      // React drops what an event handler returns: an async handler in a JSX attribute runs a user's
      // action and shows its own outcome; every other place a promise is not awaited is still checked.
      "@typescript-eslint/no-misused-promises": ["error", { checksVoidReturn: { attributes: false } }],
      // A value taken out of an object beside its rest, or a parameter a signature needs, is dropped
      // on purpose; the code base marks such names with a leading underscore.
      "@typescript-eslint/no-unused-vars": [
        "error",
        { ignoreRestSiblings: true, argsIgnorePattern: "^_", destructuredArrayIgnorePattern: "^_" },
      ],
    },
  },
  {
    files: ["ui/**/*.test.{ts,tsx}", "ui/testing/**", "ui/team/testFolder.ts"],
    rules: {
      // Fakes of the shell's channel throw and reject with the plain records and values the real one
      // gives, so that the page's own conversion of them is what the tests run.
      "@typescript-eslint/only-throw-error": "off",
      "@typescript-eslint/prefer-promise-reject-errors": "off",
      // Fakes answer the channel's asynchronous contracts at once, and `act(async () => …)` asks React
      // for an asynchronous act: both are async functions without an await on purpose.
      "@typescript-eslint/require-await": "off",
    },
  },
);
