import { createContext, useCallback, useContext, useMemo, useRef, useState, type ReactNode } from 'react';
import { BrowseDialog } from './BrowseDialog';
import { DialogBox } from './DialogBox';
import type { DialogAnswer, DialogField, DialogRequest, DialogTone } from './dialogRequest';

export interface DialogOptions {
  title?: string;
  message?: string;
  confirmLabel?: string;
  cancelLabel?: string;
  tone?: DialogTone;
  placeholder?: string;
  defaultValue?: string;
  multiField?: DialogField[];
  // A multi-field prompt stays open while this gives a text, and shows it.
  validate?: (fields: Record<string, string>) => string | null;
}

// The page's own open dialog, on the same layer as the others.
export interface BrowseOptions {
  directory: boolean;
}

interface BrowseRequest {
  id: number;
  kind: 'browse';
  directory: boolean;
  resolve: (answer: string | null) => void;
}

type OpenDialog = DialogRequest | BrowseRequest;

export type AlertOptions = Pick<DialogOptions, 'title' | 'message' | 'confirmLabel' | 'tone'>;
export type ConfirmOptions = Pick<DialogOptions, 'title' | 'message' | 'confirmLabel' | 'cancelLabel' | 'tone'>;
export type PromptOptions = Omit<DialogOptions, 'tone' | 'multiField' | 'validate'>;
export type MultiFieldPromptOptions = PromptOptions & Pick<DialogOptions, 'validate'> & { multiField: DialogField[] };

export interface DialogApi {
  alert(options?: AlertOptions): Promise<true>;
  confirm(options?: ConfirmOptions): Promise<true | null>;
  prompt(options: MultiFieldPromptOptions): Promise<Record<string, string> | null>;
  prompt(options?: PromptOptions): Promise<string | null>;
  // The chosen path, or null when the dialog is closed without one.
  browse(options: BrowseOptions): Promise<string | null>;
}

const DialogContext = createContext<DialogApi | null>(null);

// Grows for every dialog opened while the page lives.
let nextDialogId = 1;

export function DialogProvider({ children }: { children: ReactNode }) {
  const [dialogs, setDialogs] = useState<OpenDialog[]>([]);
  const answered = useRef(new Set<number>());

  const open = useCallback((request: Omit<DialogRequest, 'id' | 'resolve'>) => {
    return new Promise<DialogAnswer>((resolve) => {
      const id = nextDialogId++;
      setDialogs((list) => [...list, { ...request, id, resolve }]);
    });
  }, []);

  const answer = useCallback(<T,>(request: { id: number; resolve: (value: T) => void }, value: T) => {
    if (answered.current.has(request.id)) return;
    answered.current.add(request.id);
    setDialogs((list) => list.filter((d) => d.id !== request.id));
    request.resolve(value);
  }, []);

  const api = useMemo<DialogApi>(() => {
    const prompt = (options: DialogOptions = {}) =>
      open({
        kind: 'prompt',
        title: options.title ?? 'Enter value',
        message: options.message ?? '',
        confirmLabel: options.confirmLabel ?? 'OK',
        cancelLabel: options.cancelLabel ?? 'Cancel',
        tone: 'default',
        placeholder: options.placeholder ?? '',
        defaultValue: options.defaultValue ?? '',
        multiField: options.multiField ?? null,
        validate: options.validate ?? null,
      });
    return {
      alert: (options: AlertOptions = {}) =>
        open({
          kind: 'alert',
          title: options.title ?? '',
          message: options.message ?? '',
          confirmLabel: options.confirmLabel ?? 'OK',
          cancelLabel: '',
          tone: options.tone ?? 'info',
          placeholder: '',
          defaultValue: '',
          multiField: null,
          validate: null,
        }).then(() => true as const),
      confirm: (options: ConfirmOptions = {}) =>
        open({
          kind: 'confirm',
          title: options.title ?? 'Are you sure?',
          message: options.message ?? '',
          confirmLabel: options.confirmLabel ?? 'Confirm',
          cancelLabel: options.cancelLabel ?? 'Cancel',
          tone: options.tone ?? 'default',
          placeholder: '',
          defaultValue: '',
          multiField: null,
          validate: null,
        }).then((value) => (value === true ? true : null)),
      prompt: prompt as DialogApi['prompt'],
      browse: (options: BrowseOptions) =>
        new Promise<string | null>((resolve) => {
          const id = nextDialogId++;
          setDialogs((list) => [...list, { id, kind: 'browse', directory: options.directory, resolve }]);
        }),
    };
  }, [open]);

  return (
    <DialogContext.Provider value={api}>
      {children}
      {dialogs.map((request) =>
        request.kind === 'browse' ? (
          <BrowseDialog
            key={request.id}
            directory={request.directory}
            onAnswer={(path: string | null) => answer(request, path)}
          />
        ) : (
          <DialogBox key={request.id} request={request} onAnswer={(value) => answer(request, value)} />
        ),
      )}
    </DialogContext.Provider>
  );
}

export function useDialog(): DialogApi {
  const api = useContext(DialogContext);
  if (!api) throw new Error('useDialog must be used within DialogProvider');
  return api;
}
