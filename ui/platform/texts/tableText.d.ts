/** A text table as its JSON text (see ui/build/textTables.ts). */
declare module "*?table-text" {
  const text: string;
  export default text;
}
