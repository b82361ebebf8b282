// What the dialog box draws and answers; the provider opens the requests and holds their answers.

export type DialogKind = 'alert' | 'confirm' | 'prompt';
export type DialogTone = 'info' | 'default' | 'warn' | 'danger';

export interface DialogField {
  name: string;
  label?: string;
  placeholder?: string;
  required?: boolean;
  type?: string;
  defaultValue?: string;
}

export type DialogAnswer = true | string | Record<string, string> | null;

export interface DialogRequest {
  id: number;
  kind: DialogKind;
  title: string;
  message: string;
  confirmLabel: string;
  cancelLabel: string;
  tone: DialogTone;
  placeholder: string;
  defaultValue: string;
  multiField: DialogField[] | null;
  validate: ((fields: Record<string, string>) => string | null) | null;
  resolve: (answer: DialogAnswer) => void;
}

export const defaultDialogTitle: Record<DialogKind, string> = {
  alert: 'Notice',
  confirm: 'Confirm',
  prompt: 'Enter value',
};
