// The page's editor: CodeMirror with line numbers, undo, the query and the
// headers told apart from the rows by colour (where the last run's reader
// found them), and the places of an error and of warnings marked. Bundled
// into editor.js at build time; the page reaches it as window.NatjoinEditor.
import { EditorState, StateEffect, StateField } from '@codemirror/state';
import {
  Decoration, EditorView, WidgetType, drawSelection, highlightActiveLine, keymap, lineNumbers,
} from '@codemirror/view';
import { defaultKeymap, history, historyKeymap, insertNewline } from '@codemirror/commands';

// Marks that move with the text as it is edited, until an effect replaces
// them all: `build(value, doc)` gives the new marks' ranges from the
// effect's value; a null value clears them.
function replacedMarks(build) {
  const replace = StateEffect.define();
  const field = StateField.define({
    create: () => Decoration.none,
    update(marks, transaction) {
      marks = marks.map(transaction.changes);
      for (const effect of transaction.effects) {
        if (effect.is(replace))
          marks = Decoration.set(effect.value ? build(effect.value, transaction.state.doc) : [], true);
      }
      return marks;
    },
    provide: (field) => EditorView.decorations.from(field),
  });
  return { replace, field };
}

// The query's lines and each header's, as the program's reader found them
// in the last run: the lines between are rows.
const queryLine = Decoration.line({ class: 'cm-query' });
const headerLine = Decoration.line({ class: 'cm-header' });
const layoutMarks = replacedMarks((layout, doc) => {
  const ranges = [];
  const mark = ([first, last], decoration) => {
    for (let n = first; n <= Math.min(last, doc.lines); ++n)
      ranges.push(decoration.range(doc.line(n).from));
  };
  mark(layout.query, queryLine);
  for (const header of layout.headers) mark(header, headerLine);
  return ranges;
});

// The place of the last run's error: its line, and the character there.
const errorMarks = replacedMarks((place, doc) => {
  const line = doc.line(Math.min(place.line, doc.lines));
  const at = Math.min(line.from + place.column - 1, line.to);
  const ranges = [Decoration.line({ class: 'cm-error-line' }).range(line.from)];
  if (at < line.to) ranges.push(Decoration.mark({ class: 'cm-error-place' }).range(at, at + 1));
  return ranges;
});

// The places of the last run's warnings: a wavy line under the word that
// starts there (up to the next comma or white space), or a sign at a
// line's end.
const warningMarks = replacedMarks((places, doc) => places
  .filter((place) => place.line <= doc.lines)
  .map((place) => {
    const line = doc.line(place.line);
    const at = Math.min(line.from + place.column - 1, line.to);
    if (at === line.to) return Decoration.widget({ widget: new WarningEnd(place.what), side: 1 }).range(at);
    const rest = line.text.slice(at - line.from);
    const length = Math.max(1, rest.search(/[,\s]|$/) || 1);
    return Decoration.mark({ class: 'cm-warning-place', attributes: { title: place.what } })
      .range(at, at + length);
  }));

// The lines of the input rows a chosen row comes from, or leads to.
const lineageMarks = replacedMarks((lines, doc) => [...new Set(lines)]
  .filter((n) => n >= 1 && n <= doc.lines).sort((a, b) => a - b)
  .map((n) => Decoration.line({ class: 'cm-lineage-line' }).range(doc.line(n).from)));

// Where a fix of the last run's error goes: a sign at that place.
const fixMarks = replacedMarks((place, doc) => {
  if (place.line > doc.lines) return [];
  const line = doc.line(place.line);
  const at = Math.min(line.from + (place.mark || place.column) - 1, line.to);
  return [Decoration.widget({ widget: new FixHere(place.what), side: 1 }).range(at)];
});

// A sign in the text, of class `className`, that tells `what` when the
// pointer rests on it.
class Sign extends WidgetType {
  constructor(what, className) {
    super();
    this.what = what;
    this.className = className;
  }
  eq(other) { return other.what === this.what && other.className === this.className; }
  toDOM() {
    const mark = document.createElement('span');
    mark.className = this.className;
    mark.title = this.what;
    this.fill(mark);
    return mark;
  }
  fill() {}
}

// The sign of where a fix goes.
class FixHere extends Sign {
  constructor(what) { super(what, 'cm-fix-here'); }
  // Drawn by the style sheet, so that the line's text stays the file's.
  fill(mark) { mark.dataset.what = this.what; }
}

// A warning at a line's end, where there is no character to mark.
class WarningEnd extends Sign {
  constructor(what) { super(what, 'cm-warning-end'); }
  fill(mark) { mark.textContent = '⚠'; }
}

// The editor's own look. The editor lives in a shadow root, where its
// styles go in as constructed style sheets, which the page's policy against
// inline styles leaves alone.
const theme = EditorView.theme({
  '&': { maxHeight: '24rem', fontSize: '14px' },
  '&.cm-focused': { outline: '3px solid #1565c0' },
  '.cm-scroller': { fontFamily: 'ui-monospace, monospace' },
  '.cm-query': { backgroundColor: '#f3e5f5', color: '#6a1b9a' },
  '.cm-header': { backgroundColor: '#e3f2fd', color: '#0d47a1', fontWeight: 'bold' },
  '.cm-error-line': { backgroundColor: '#ffebee' },
  '.cm-error-place': { outline: '2px solid #b00020' },
  '.cm-warning-place': { textDecoration: 'underline wavy #b26a00', textUnderlineOffset: '1px',
    textDecorationThickness: '1px', textDecorationSkipInk: 'none' },
  '.cm-lineage-line': { backgroundColor: '#c8e6c9' },
  '.cm-fix-here': { color: '#b00020', fontWeight: 'bold', paddingLeft: '4px' },
  '.cm-fix-here::after': { content: '"◂ " attr(data-what)' },
  '.cm-warning-end': { color: '#b26a00', paddingLeft: '2px' },
});

// Makes an editor in `parent` holding `text`; calls onChange() after each
// change (the text is asked for when it is needed: a large one costs a
// copy). Returns what the page needs of it.
function create(parent, text, onChange) {
  const root = parent.attachShadow({ mode: 'open' });
  const view = new EditorView({
    parent: root,
    root,
    state: EditorState.create({
      doc: text,
      extensions: [
        lineNumbers(), history(), drawSelection(), highlightActiveLine(),
        // A row starts at the line's start, whatever the line above holds.
        keymap.of([{ key: 'Enter', run: insertNewline }, ...defaultKeymap, ...historyKeymap]),
        layoutMarks.field, errorMarks.field, warningMarks.field, lineageMarks.field, fixMarks.field,
        theme,
        EditorView.contentAttributes.of({ 'aria-label': 'The input file', spellcheck: 'false' }),
        EditorView.updateListener.of((update) => {
          if (update.docChanged) onChange();
        }),
      ],
    }),
  });
  return {
    text: () => view.state.doc.toString(),
    setText(newText) {
      view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: newText } });
    },
    // Marks line and column (from 1, the column in characters), or clears
    // the mark when given nothing.
    markError(place) {
      view.dispatch({ effects: errorMarks.replace.of(place || null) });
      if (place) {
        const line = view.state.doc.line(Math.min(place.line, view.state.doc.lines));
        view.dispatch({ effects: EditorView.scrollIntoView(line.from, { y: 'center' }) });
      }
    },
    // Marks the query's lines and the headers' ({ query: [first, last],
    // headers: [[first, last], ...] }, lines from 1), or none.
    markLayout(layout) {
      view.dispatch({ effects: layoutMarks.replace.of(layout || null) });
    },
    // Lights the lines (from 1) of the rows a chosen row comes from.
    markLineage(lines) {
      view.dispatch({ effects: lineageMarks.replace.of(lines) });
      if (lines.length) {
        // Within the editor only: the page stays where the row was chosen.
        const line = view.state.doc.line(Math.min(Math.min(...lines), view.state.doc.lines));
        view.requestMeasure({
          read: () => view.lineBlockAt(line.from),
          write: (block) => {
            const scroller = view.scrollDOM;
            if (block.top < scroller.scrollTop || block.bottom > scroller.scrollTop + scroller.clientHeight)
              scroller.scrollTop = Math.max(0, block.top - scroller.clientHeight / 3);
          },
        });
      }
    },
    // Shows where the fix of an error goes ({ line, column, what }, the sign
    // at column `mark` where given), or nothing.
    markFix(place) {
      view.dispatch({ effects: fixMarks.replace.of(place || null) });
    },
    // Marks each warning's place ({ line, column, what }, from 1).
    markWarnings(places) {
      view.dispatch({ effects: warningMarks.replace.of(places) });
    },
    // Puts the cursor at line and column (from 1) and gives the editor the
    // keyboard's focus.
    moveTo(place) {
      const doc = view.state.doc;
      const line = doc.line(Math.min(Math.max(place.line, 1), doc.lines));
      const at = Math.min(line.from + Math.max(place.column, 1) - 1, line.to);
      view.dispatch({ selection: { anchor: at }, scrollIntoView: true });
      view.focus();
    },
    focus: () => view.focus(),
  };
}

window.NatjoinEditor = { create };
