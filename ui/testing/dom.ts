// What the tests need of a page in jsdom beyond what jsdom gives.

/** Gives a prototype a stand-in for a method that jsdom does not have (it lays nothing out). */
export function stubMissing<T extends object, K extends keyof T>(proto: T, name: K, stub: T[K]): void {
  if (!(name in proto)) proto[name] = stub;
}

/** Types into a field the way React notices: through the element's own value setter, then an input event. */
export function enterText(field: HTMLInputElement | HTMLTextAreaElement, text: string): void {
  const proto = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(field, text);
  field.dispatchEvent(new Event("input", { bubbles: true }));
}
