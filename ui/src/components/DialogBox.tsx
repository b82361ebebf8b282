import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { useModalLayer } from './modalLayer';
import { defaultDialogTitle, type DialogAnswer, type DialogRequest } from './dialogRequest';
import './DialogBox.css';

const FOCUS_DELAY_MS = 30;

function ToneIcon({ tone }: { tone: string }) {
  const common = {
    width: 20,
    height: 20,
    viewBox: '0 0 24 24',
    fill: 'none',
    stroke: 'currentColor',
    strokeWidth: 2,
    strokeLinecap: 'round' as const,
    strokeLinejoin: 'round' as const,
    'aria-hidden': true,
  };
  if (tone === 'danger') {
    return (
      <svg {...common}>
        <circle cx="12" cy="12" r="10" />
        <line x1="15" y1="9" x2="9" y2="15" />
        <line x1="9" y1="9" x2="15" y2="15" />
      </svg>
    );
  }
  if (tone === 'warn') {
    return (
      <svg {...common}>
        <path d="M10.29 3.86 1.82 18a2 2 0 0 0 1.71 3h16.94a2 2 0 0 0 1.71-3L13.71 3.86a2 2 0 0 0-3.42 0z" />
        <line x1="12" y1="9" x2="12" y2="13" />
        <line x1="12" y1="17" x2="12.01" y2="17" />
      </svg>
    );
  }
  return (
    <svg {...common}>
      <circle cx="12" cy="12" r="10" />
      <line x1="12" y1="16" x2="12" y2="12" />
      <line x1="12" y1="8" x2="12.01" y2="8" />
    </svg>
  );
}

export function DialogBox({ request, onAnswer }: { request: DialogRequest; onAnswer: (value: DialogAnswer) => void }) {
  const { kind, multiField } = request;
  const [value, setValue] = useState(request.defaultValue || '');
  const [fields, setFields] = useState<Record<string, string>>(() =>
    Object.fromEntries((multiField ?? []).map((f) => [f.name, f.defaultValue || ''])),
  );
  const [problem, setProblem] = useState<string | null>(null);
  const inputRef = useRef<HTMLInputElement>(null);
  const firstFieldRef = useRef<HTMLInputElement>(null);
  const confirmRef = useRef<HTMLButtonElement>(null);
  const boxRef = useRef<HTMLDivElement>(null);
  const backdropRef = useRef<HTMLDivElement>(null);
  // Its own timer below moves the focus in, as every dialog has always done.
  useModalLayer(backdropRef);
  const dismissValue: DialogAnswer = kind === 'alert' ? true : null;

  useEffect(() => {
    const timer = setTimeout(() => {
      // A late timer (a busy machine) must not pull the focus away from a field the user already chose.
      if (boxRef.current?.contains(document.activeElement)) return;
      if (kind === 'prompt') (multiField ? firstFieldRef : inputRef).current?.focus();
      else confirmRef.current?.focus();
    }, FOCUS_DELAY_MS);
    return () => clearTimeout(timer);
  }, [kind, multiField]);

  // Every open dialog listens on the whole window, so one Escape answers all of them.
  useEffect(() => {
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.key === 'Escape') onAnswer(dismissValue);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onAnswer, dismissValue]);

  const submit = () => {
    if (kind !== 'prompt') {
      onAnswer(true);
      return;
    }
    if (multiField) {
      const blank = multiField.some((f) => f.required && (fields[f.name] ?? '').trim() === '');
      if (blank) {
        firstFieldRef.current?.focus();
        return;
      }
      const found = request.validate?.(fields) ?? null;
      if (found) {
        setProblem(found);
        firstFieldRef.current?.focus();
        return;
      }
      onAnswer({ ...fields });
      return;
    }
    const trimmed = value.trim();
    if (trimmed !== '') onAnswer(trimmed);
  };

  const onInputKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      submit();
    }
  };

  const tone = request.tone || 'default';
  const titleId = `dialog-title-${request.id}`;
  return (
    <div
      ref={backdropRef}
      className="dialog-backdrop"
      onMouseDown={(event) => {
        // The second press of a double press on the button that opened this dialog lands here;
        // it must not close what the first press opened.
        if (event.detail > 1) return;
        if (event.target === event.currentTarget) onAnswer(dismissValue);
      }}
    >
      <div ref={boxRef} className={`dialog dialog-${kind}`} role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <div className={`dialog-header dialog-tone-${tone}`}>
          <span className="dialog-icon">
            <ToneIcon tone={tone} />
          </span>
          <h2 className="dialog-title" id={titleId}>
            {request.title || defaultDialogTitle[kind]}
          </h2>
        </div>
        <div className="dialog-body">
          {request.message ? <p className="dialog-message">{request.message}</p> : null}
          {kind === 'prompt' && !multiField ? (
            <input
              ref={inputRef}
              className="input dialog-input"
              type="text"
              placeholder={request.placeholder}
              value={value}
              onChange={(e) => setValue(e.target.value)}
              onKeyDown={onInputKey}
            />
          ) : null}
          {kind === 'prompt' && multiField ? (
            <div className="dialog-fields">
              {multiField.map((field, index) => (
                <label className="dialog-field" key={field.name}>
                  <span className="dialog-field-label">{field.label}</span>
                  <input
                    ref={index === 0 ? firstFieldRef : undefined}
                    className="input"
                    type={field.type || 'text'}
                    placeholder={field.placeholder}
                    value={fields[field.name] ?? ''}
                    onChange={(e) => {
                      setProblem(null);
                      setFields((old) => ({ ...old, [field.name]: e.target.value }));
                    }}
                    onKeyDown={onInputKey}
                  />
                </label>
              ))}
              {problem ? (
                <p className="dialog-problem" role="alert">
                  {problem}
                </p>
              ) : null}
            </div>
          ) : null}
        </div>
        <div className="dialog-footer">
          {kind !== 'alert' ? (
            <button type="button" className="btn btn-ghost" onClick={() => onAnswer(null)}>
              {request.cancelLabel || 'Cancel'}
            </button>
          ) : null}
          <button
            ref={confirmRef}
            type="button"
            className={tone === 'danger' ? 'btn btn-danger' : 'btn btn-primary'}
            onClick={submit}
          >
            {request.confirmLabel || 'OK'}
          </button>
        </div>
      </div>
    </div>
  );
}
