// Markdown's parser reuses the old tree's blocks after an edit, but it takes them one by one from the
// document's start and balances the whole list of blocks anew: every key costs the number of blocks in
// the text. Here an edit in one place reparses only from the last block its own parser would keep before
// the edit up to the first block after it that the parser takes over unchanged, and the old tree's parts
// on either side are kept whole, so a key costs the blocks around it and the depth of the tree.
import {
  NodeProp,
  NodeType,
  Parser,
  Tree,
  TreeFragment,
  type Input,
  type PartialParse,
} from "@lezer/common";

/** A node of a tree at its position in the document. */
interface Placed {
  tree: Tree;
  from: number;
}

// Blocks that can go on past blank lines: the parser keeps one only with the block after it.
const NOT_LAST = new Set(["CodeBlock", "ListItem", "OrderedList", "BulletList"]);
// Blocks of the document's own that end for good with their line, after which the parser starts afresh
// as after a blank line: a text without blank lines still has its places to reparse from.
const CLOSED = new Set([
  "ATXHeading1", "ATXHeading2", "ATXHeading3", "ATXHeading4", "ATXHeading5", "ATXHeading6",
  "SetextHeading1", "SetextHeading2", "HorizontalRule",
]);
// How many blocks on either side of an edit are looked at for a closed one.
const CLOSED_REACH = 64;
// The old blocks after the edit that the reparse is given to take over: at least this many, over at least
// this many characters. It may meet them up to the end of the third last; it stops once it has taken them.
const AHEAD_BLOCKS = 6;
const AHEAD_CHARS = 512;
// A reparse that would take longer than this is left to the parser itself, which does its work in
// slices between frames: the steps of the parse (about a block or a line each), and the characters
// from the reparse's start to the end of the text when it has no old blocks to meet.
const MAX_STEPS = 2000;
const MAX_TAIL = 65536;

/**
 * The parts of `tree` (a document, its position `offset`) that lie wholly in [from, to), the largest
 * there are; null if a block crosses a bound (only the balancing nodes between blocks may).
 */
function parts(tree: Tree, offset: number, from: number, to: number, out: Placed[]): boolean {
  for (let i = 0; i < tree.children.length; i++) {
    const child = tree.children[i];
    const start = offset + tree.positions[i];
    const end = start + child.length;
    if (end <= from || start >= to) continue;
    if (!(child instanceof Tree)) return false;
    if (start >= from && end <= to) out.push({ tree: child, from: start });
    else if (!child.type.isAnonymous || !parts(child, start, from, to, out)) return false;
  }
  return true;
}

/** The document's blocks (its named children) that end after `from`, in order, until `enough` says so. */
function blocksFrom(
  tree: Tree,
  offset: number,
  from: number,
  out: Placed[],
  enough: (out: Placed[]) => boolean,
): boolean {
  for (let i = 0; i < tree.children.length && !enough(out); i++) {
    const child = tree.children[i];
    const start = offset + tree.positions[i];
    if (start + child.length <= from) continue;
    if (!(child instanceof Tree)) return false;
    if (!child.type.isAnonymous) out.push({ tree: child, from: start });
    else if (!blocksFrom(child, start, from, out, enough)) return false;
  }
  return true;
}

/** The document's blocks that end before `to`, the last ones first, until `enough` says so. */
function blocksBefore(
  tree: Tree,
  offset: number,
  to: number,
  out: Placed[],
  enough: (out: Placed[]) => boolean,
): boolean {
  for (let i = tree.children.length - 1; i >= 0 && !enough(out); i--) {
    const child = tree.children[i];
    const start = offset + tree.positions[i];
    if (start >= to) continue;
    if (!(child instanceof Tree)) return false;
    if (!child.type.isAnonymous) out.push({ tree: child, from: start });
    else if (!blocksBefore(child, start, to, out, enough)) return false;
  }
  return true;
}

/** The block of the document that starts at `pos`, if any. */
function blockAt(tree: Tree, pos: number): Tree | null {
  const found: Placed[] = [];
  if (!blocksFrom(tree, 0, pos, found, (out) => out.length > 0)) return null;
  return found.length > 0 && found[0].from === pos ? found[0].tree : null;
}

/**
 * Where the parser's reuse of the old blocks before `pos` ends: the last line break before a blank line;
 * 0 when there is none after `floor`.
 */
function blankLineBefore(input: Input, pos: number, floor = 0): number {
  for (let at = pos, inBlank = false; at > floor; ) {
    const start = Math.max(floor, at - 256);
    const chunk = input.read(start, at);
    for (let i = chunk.length - 1; i >= 0; i--) {
      const ch = chunk.charCodeAt(i);
      if (ch === 10) {
        if (inBlank) return start + i;
        inBlank = true;
      } else if (ch !== 32 && ch !== 9 && ch !== 13 && ch !== 62) {
        inBlank = false;
      }
    }
    at = start;
  }
  return 0;
}

/** The start of the line that holds `pos`. */
function lineStart(input: Input, pos: number): number {
  for (let at = pos; at > 0; ) {
    const start = Math.max(0, at - 256);
    const nl = input.read(start, at).lastIndexOf("\n");
    if (nl >= 0) return start + nl + 1;
    at = start;
  }
  return 0;
}

/** Drives a parse to its end, in at most `MAX_STEPS` steps. */
function finish(parse: PartialParse): Tree | null {
  for (let step = 0; step < MAX_STEPS; step++) {
    const done = parse.advance();
    if (done) return done;
  }
  return null;
}

/**
 * The tree after one edit, made of the old tree's parts and a reparse around the edit; null where the
 * fragments do not come from one whole tree and one edit, or the reparse does not meet the old blocks.
 */
function splice(
  inner: Parser,
  input: Input,
  fragments: readonly TreeFragment[],
): Tree | null {
  const length = input.length;
  if (fragments.length === 0 || fragments.length > 2) return null;
  const old = fragments[0].tree;
  if (!old.type.isTop || fragments.some((f) => f.tree !== old)) return null;
  let before: TreeFragment | null = null;
  let after: TreeFragment | null = null;
  if (fragments[0].from === 0 && fragments[0].offset === 0 && fragments[0].to < length)
    before = fragments[0];
  const last = fragments[fragments.length - 1];
  if (last !== before) {
    // The part after the edit must run to the end of both texts, as after a whole parse.
    if (last.to !== length || last.to + last.offset !== old.length) return null;
    after = last;
  }
  if (fragments.length === 2 && !(before && after)) return null;
  // The edit, in the new text: [editFrom, editTo); old positions after it are `shift` further on.
  const editFrom = before ? before.to : 0;
  const editTo = after ? after.from : length;
  if (editTo < editFrom) return null;
  const shift = after ? after.offset : old.length - length;

  // The blocks kept before the edit: those ending before the blank line the parser's own reuse stops
  // at, without a last one that could go on past blank lines; or those up to a closed block that ends
  // before the edit's line.
  const line = before ? lineStart(input, editFrom) : 0;
  const closed = (b: Placed | undefined): b is Placed =>
    !!b && b.from + b.tree.length < line && CLOSED.has(b.tree.type.name);
  // A blank line before the nearest closed block would keep less: it is looked for only after that block,
  // itself looked for among the last few blocks only.
  const nearest: Placed[] = [];
  const near = (out: Placed[]) => closed(out[out.length - 1]) || out.length >= CLOSED_REACH;
  const walked = !!before && blocksBefore(old, 0, line, nearest, near);
  const floor = walked && closed(nearest[nearest.length - 1]) ? nearest[nearest.length - 1].from : 0;
  const blank = before ? blankLineBefore(input, editFrom, floor) : 0;
  const keepable = (b: Placed | undefined): b is Placed =>
    !!b && ((b.from + b.tree.length < blank && !NOT_LAST.has(b.tree.type.name)) || closed(b));
  const kept: Placed[] = [];
  if (before && !blocksBefore(old, 0, Math.max(blank, line), kept, (out) => keepable(out[out.length - 1])))
    return null;
  const keep = kept[kept.length - 1];
  const from = keepable(keep) ? keep.from + keep.tree.length + 1 : 0;
  if (from > editFrom) return null;

  // The reparse ends where it meets the old tree again: at a closed block after the edit, or else at the
  // old blocks the parser takes over.
  const closedMeet = after ? reparseToClosed(inner, input, old, from, editTo + shift, shift) : null;
  const met = closedMeet ?? reparseToReused(inner, input, old, from, editTo, shift, after);
  if (!met) return null;
  const { region, meet } = met;

  const out: Placed[] = [];
  if (!parts(old, 0, 0, from, out) || !parts(region, from, from, meet, out)) return null;
  if (meet < length) {
    const rest: Placed[] = [];
    if (!parts(old, 0, meet + shift, old.length, rest)) return null;
    for (const p of rest) out.push({ tree: p.tree, from: p.from - shift });
  }
  let first: Tree = old;
  while (first.type.isAnonymous || first.type.isTop) {
    const child = first.children[0];
    if (!(child instanceof Tree)) return null;
    first = child;
  }
  const hash = first.prop(NodeProp.contextHash);
  if (hash === undefined) return null;
  const hashProp: [NodeProp<number>, number][] = [[NodeProp.contextHash, hash]];
  return new Tree(
    old.type,
    out.map((p) => p.tree),
    out.map((p) => p.from),
    length,
  ).balance({
    makeTree: (children, positions, len) =>
      new Tree(NodeType.none, children, positions, len, hashProp),
  });
}

/**
 * The reparse from `from`, with the old blocks just after the edit (at `editTo`) to take over, up to the
 * first of them it takes over in place. Near the end it goes to the end, and then it needs to meet nothing.
 */
function reparseToReused(
  inner: Parser,
  input: Input,
  old: Tree,
  from: number,
  editTo: number,
  shift: number,
  after: TreeFragment | null,
): { region: Tree; meet: number } | null {
  const length = input.length;
  let window: TreeFragment | null = null;
  let meetBy: number | null = null;
  if (after) {
    const ahead: Placed[] = [];
    const oldEdit = editTo + shift;
    if (
      !blocksFrom(old, 0, oldEdit, ahead, (out) => {
        const b = out[out.length - 1];
        return out.length >= AHEAD_BLOCKS && !!b && b.from + b.tree.length - oldEdit >= AHEAD_CHARS;
      })
    )
      return null;
    let windowEnd = length;
    if (ahead.length >= 3) {
      const end = (b: Placed) => b.from + b.tree.length - shift;
      windowEnd = Math.min(length, end(ahead[ahead.length - 1]));
      meetBy = end(ahead[ahead.length - 3]);
    }
    window = new TreeFragment(after.from, windowEnd, old, shift, after.openStart, windowEnd < length);
  }
  if (meetBy === null && length - from > MAX_TAIL) return null;
  const parse = inner.startParse(input, window ? [window] : [], [{ from, to: length }]);
  if (meetBy !== null) parse.stopAt(meetBy);
  const region = finish(parse);
  if (!region) return null;
  let meet = length;
  if (meetBy !== null) {
    // Where it met the old blocks: the first block of its own that is one of the old tree's, in place.
    const mine: Placed[] = [];
    const isOld = (b: Placed | undefined) => !!b && b.tree === blockAt(old, b.from + shift);
    if (!blocksFrom(region, from, editTo, mine, (out) => isOld(out[out.length - 1]))) return null;
    const met = mine[mine.length - 1];
    if (!isOld(met)) return null;
    meet = met.from;
  }
  return { region, meet };
}

/**
 * The reparse from `from` up to the end of the first closed block after the edit (at `oldEdit` in the old
 * text), when it ends with that block as the old tree has it: after such a block the rest parses as before.
 */
function reparseToClosed(
  inner: Parser,
  input: Input,
  old: Tree,
  from: number,
  oldEdit: number,
  shift: number,
): { region: Tree; meet: number } | null {
  const found = (b: Placed | undefined) => !!b && b.from >= oldEdit && CLOSED.has(b.tree.type.name);
  const ahead: Placed[] = [];
  const enough = (out: Placed[]) => {
    const b = out[out.length - 1];
    return !!b && (found(b) || out.length >= CLOSED_REACH);
  };
  if (!blocksFrom(old, 0, oldEdit, ahead, enough)) return null;
  const target = ahead[ahead.length - 1];
  if (!target || !found(target)) return null;
  const start = target.from - shift;
  const end = start + target.tree.length;
  const region = finish(inner.startParse(input, [], [{ from, to: end }]));
  if (!region) return null;
  const last: Placed[] = [];
  if (!blocksBefore(region, from, end, last, (out) => out.length > 0)) return null;
  const mine = last[0];
  if (!mine || mine.from !== start || mine.tree.type !== target.tree.type || mine.tree.length !== target.tree.length)
    return null;
  return { region, meet: end };
}

/** A parse that tries the splice first and else parses as the inner parser does. */
class SplicingParse implements PartialParse {
  stoppedAt: number | null = null;
  parsedPos: number;
  private parse: PartialParse | null = null;

  constructor(
    private readonly inner: Parser,
    private readonly input: Input,
    private readonly fragments: readonly TreeFragment[],
    private readonly ranges: readonly { from: number; to: number }[],
  ) {
    this.parsedPos = ranges[0].from;
  }

  advance(): Tree | null {
    if (!this.parse) {
      const whole =
        this.ranges.length === 1 && this.ranges[0].from === 0 && this.ranges[0].to === this.input.length;
      const tree = whole && this.stoppedAt === null ? splice(this.inner, this.input, this.fragments) : null;
      if (tree) {
        this.parsedPos = this.input.length;
        return tree;
      }
      this.parse = this.inner.startParse(this.input, this.fragments, this.ranges);
      if (this.stoppedAt !== null) this.parse.stopAt(this.stoppedAt);
    }
    const done = this.parse.advance();
    this.parsedPos = this.parse.parsedPos;
    return done;
  }

  stopAt(pos: number): void {
    this.stoppedAt = pos;
    this.parse?.stopAt(pos);
  }
}

/** The Markdown parser `inner`, with an edit in one place reparsed around it only. */
export class BlockReparser extends Parser {
  /** `inner`: the parser it stands for, which parses everything else. */
  constructor(readonly inner: Parser) {
    super();
  }

  createParse(
    input: Input,
    fragments: readonly TreeFragment[],
    ranges: readonly { from: number; to: number }[],
  ): PartialParse {
    return new SplicingParse(this.inner, input, fragments, ranges);
  }
}
