import { useCallback, useEffect, useId, useRef, useState, type KeyboardEvent } from 'react';
import { browseFolder } from '../lib/backend';
import { errorText } from '../lib/host';
import type { BrowseEntry, FolderView } from '../types/records';
import { FileIcon, FolderIcon } from './icons';
import { useModalLayer } from './modalLayer';
import './DialogBox.css';
import './BrowseDialog.css';

export interface BrowseDialogProps {
  // A folder is chosen, else one of the listed video files.
  directory: boolean;
  onAnswer: (path: string | null) => void;
}

interface Row {
  entry: BrowseEntry;
  folder: boolean;
}

// The folder part of a typed path and its last name: "/a/b.mp4" gives "/a" and "b.mp4", "C:\b.mp4"
// gives "C:\" and "b.mp4". Nothing for a path without a separator or one that ends in one.
export function splitTypedPath(path: string): { folder: string; name: string } | null {
  const at = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  if (at < 0 || at === path.length - 1) return null;
  const head = path.slice(0, at);
  const folder = head === '' || head.endsWith(':') ? path.slice(0, at + 1) : head;
  return { folder, name: path.slice(at + 1) };
}

// The page's own open dialog, for a host that has none (the service, reached from any browser):
// one folder of the machine Orvanto runs on at a time, through the back end.
export function BrowseDialog({ directory, onAnswer: answerNow }: BrowseDialogProps) {
  const ids = useId();
  // The layer hands a new function at every drawing; the folder must not be read again for that.
  const answerRef = useRef(answerNow);
  answerRef.current = answerNow;
  const onAnswer = useCallback((path: string | null) => answerRef.current(path), []);
  const backdropRef = useRef<HTMLDivElement>(null);
  const fieldRef = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLUListElement>(null);
  const [view, setView] = useState<FolderView | null>(null);
  const [typed, setTyped] = useState('');
  const [problem, setProblem] = useState<string | null>(null);
  const [active, setActive] = useState(0);
  const [loading, setLoading] = useState(true);
  // Answers of earlier requests that arrive late must not replace the folder asked for last.
  const asked = useRef(0);
  // Nor may an answer replace what the user typed into the path field while it was on its way.
  const edits = useRef(0);

  useModalLayer(backdropRef, () => fieldRef.current);

  const open = useCallback(
    async (path?: string) => {
      const ticket = ++asked.current;
      const editsBefore = edits.current;
      setLoading(true);
      try {
        const shown = await browseFolder(path);
        if (ticket !== asked.current) return;
        setView(shown);
        if (edits.current === editsBefore) setTyped(shown.path);
        setActive(0);
        setProblem(null);
      } catch (error) {
        if (ticket !== asked.current) return;
        const reason = errorText(error);
        // A pasted path of a video file chooses it, when its folder lists it.
        const split = directory || path === undefined ? null : splitTypedPath(path);
        if (split) {
          try {
            const around = await browseFolder(split.folder);
            if (ticket !== asked.current) return;
            const file = around.files.find((f) => f.name === split.name);
            if (file) {
              onAnswer(file.path);
              return;
            }
          } catch {
            // The first reason is the one to show.
          }
        }
        if (ticket !== asked.current) return;
        setProblem(reason);
      } finally {
        if (ticket === asked.current) setLoading(false);
      }
    },
    [directory, onAnswer],
  );

  useEffect(() => {
    void open();
  }, [open]);

  useEffect(() => {
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.key === 'Escape') onAnswer(null);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onAnswer]);

  const rows: Row[] = view
    ? [
        ...view.folders.map((entry) => ({ entry, folder: true })),
        ...view.files.map((entry) => ({ entry, folder: false })),
      ]
    : [];
  const current = rows[Math.min(active, rows.length - 1)];
  const chosenFile = !directory && current && !current.folder ? current.entry.path : null;

  const activate = (row: Row | undefined) => {
    if (!row) return;
    if (row.folder) void open(row.entry.path);
    else if (!directory) onAnswer(row.entry.path);
  };

  const goUp = () => {
    if (view?.parent) void open(view.parent);
  };

  const onFieldKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    const path = typed.trim();
    if (path !== '') void open(path);
  };

  const onListKey = (event: KeyboardEvent<HTMLUListElement>) => {
    const last = rows.length - 1;
    const moves: Record<string, number> = {
      ArrowDown: Math.min(active + 1, last),
      ArrowUp: Math.max(active - 1, 0),
      Home: 0,
      End: last,
    };
    if (event.key in moves) {
      event.preventDefault();
      setActive(Math.max(moves[event.key], 0));
    } else if (event.key === 'Enter') {
      event.preventDefault();
      activate(current);
    } else if (event.key === 'Backspace') {
      event.preventDefault();
      goUp();
    }
  };

  useEffect(() => {
    listRef.current?.querySelector(`[data-index="${active}"]`)?.scrollIntoView?.({ block: 'nearest' });
  }, [active, view]);

  const title = directory ? 'Choose a folder' : 'Choose a video file';
  const optionId = (index: number) => `${ids}-entry-${index}`;
  return (
    <div
      ref={backdropRef}
      className="dialog-backdrop"
      onMouseDown={(event) => {
        if (event.detail > 1) return;
        if (event.target === event.currentTarget) onAnswer(null);
      }}
    >
      <div className="dialog dialog-browse" role="dialog" aria-modal="true" aria-labelledby={`${ids}-title`}>
        <div className="dialog-header dialog-tone-default">
          <span className="dialog-icon">
            <FolderIcon />
          </span>
          <h2 className="dialog-title" id={`${ids}-title`}>
            {title}
          </h2>
        </div>
        <div className="dialog-body">
          <div className="browse-path-row">
            <label className="dialog-field browse-path">
              <span className="dialog-field-label">Folder</span>
              <input
                ref={fieldRef}
                className="input"
                type="text"
                spellCheck={false}
                value={typed}
                onChange={(e) => {
                  edits.current += 1;
                  setTyped(e.target.value);
                }}
                onKeyDown={onFieldKey}
              />
            </label>
            <button
              type="button"
              className="btn btn-ghost"
              onClick={() => {
                const path = typed.trim();
                if (path !== '') void open(path);
              }}
            >
              Open
            </button>
            <button type="button" className="btn btn-ghost" disabled={!view?.parent} onClick={goUp}>
              Up
            </button>
          </div>
          {problem ? (
            <p className="dialog-problem" role="alert">
              {problem}
            </p>
          ) : null}
          {rows.length > 0 ? (
            <ul
              ref={listRef}
              className="browse-list"
              role="listbox"
              tabIndex={0}
              aria-label={view ? `Contents of ${view.path}` : 'Contents'}
              aria-activedescendant={current ? optionId(Math.min(active, rows.length - 1)) : undefined}
              aria-busy={loading}
              onKeyDown={onListKey}
            >
              {rows.map((row, index) => (
                <li
                  key={`${row.folder ? 'd' : 'f'}:${row.entry.name}`}
                  id={optionId(index)}
                  data-index={index}
                  role="option"
                  aria-selected={index === active}
                  aria-disabled={directory && !row.folder ? true : undefined}
                  className={`browse-entry${index === active ? ' active' : ''}${row.folder ? ' folder' : ''}`}
                  onClick={() => setActive(index)}
                  onDoubleClick={() => activate(row)}
                >
                  {row.folder ? <FolderIcon /> : <FileIcon />}
                  <span className="browse-name">{row.entry.name}</span>
                </li>
              ))}
            </ul>
          ) : (
            <p className="browse-empty">
              {loading
                ? 'Reading…'
                : view
                  ? directory
                    ? 'No sub-folders here'
                    : 'No sub-folders or video files here'
                  : ''}
            </p>
          )}
        </div>
        <div className="dialog-footer">
          <button type="button" className="btn btn-ghost" onClick={() => onAnswer(null)}>
            Cancel
          </button>
          {directory ? (
            <button
              type="button"
              className="btn btn-primary"
              disabled={!view || problem !== null}
              onClick={() => view && onAnswer(view.path)}
            >
              Choose This Folder
            </button>
          ) : (
            <button
              type="button"
              className="btn btn-primary"
              disabled={chosenFile === null}
              onClick={() => chosenFile && onAnswer(chosenFile)}
            >
              Choose
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
