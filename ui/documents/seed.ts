import { translate } from "../platform/texts";
import { newId, type LibraryItem } from "./model";

/** The library of a first start without a starter pack, in today's language. */
export function seedItems(makeId: () => string = newId): LibraryItem[] {
  const item = (
    kind: LibraryItem["kind"],
    title: string,
    content: string,
  ): LibraryItem => ({ id: makeId(), kind, title, content, version: 1 });
  return [
    item(
      "snippet",
      translate("seed.role.title"),
      translate("seed.role.content"),
    ),
    item(
      "snippet",
      translate("seed.format.title"),
      translate("seed.format.content"),
    ),
    item(
      "template",
      translate("seed.review.title"),
      translate("seed.review.content"),
    ),
  ];
}
