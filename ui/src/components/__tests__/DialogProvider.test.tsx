import { act, fireEvent, render, renderHook, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, test, vi } from 'vitest';
import { DialogProvider, useDialog, type DialogApi } from '../DialogProvider';

function setup() {
  let api: DialogApi | null = null;
  function Grab() {
    api = useDialog();
    return null;
  }
  render(
    <DialogProvider>
      <Grab />
    </DialogProvider>,
  );
  return () => api!;
}

function backdrops() {
  return document.querySelectorAll('.dialog-backdrop');
}

afterEach(() => {
  vi.useRealTimers();
});

type Way = 'confirm button' | 'cancel button' | 'Escape' | 'press beside';

async function close(way: Way) {
  const dialog = screen.getAllByRole('dialog').at(-1)!;
  const buttons = dialog.querySelectorAll('.dialog-footer button');
  if (way === 'confirm button') await userEvent.click(buttons[buttons.length - 1]);
  if (way === 'cancel button') await userEvent.click(buttons[0]);
  if (way === 'Escape') fireEvent.keyDown(window, { key: 'Escape' });
  if (way === 'press beside') fireEvent.mouseDown(backdrops()[backdrops().length - 1]);
}

describe('answers', () => {
  test.each<[string, Way, unknown]>([
    ['alert', 'confirm button', true],
    ['alert', 'Escape', true],
    ['alert', 'press beside', true],
    ['confirm', 'confirm button', true],
    ['confirm', 'cancel button', null],
    ['confirm', 'Escape', null],
    ['confirm', 'press beside', null],
    ['prompt', 'cancel button', null],
    ['prompt', 'Escape', null],
    ['prompt', 'press beside', null],
  ])('%s closed by the %s answers %j', async (kind, way, expected) => {
    const api = setup();
    let promise!: Promise<unknown>;
    act(() => {
      promise =
        kind === 'alert' ? api().alert({ message: 'm' }) : kind === 'confirm' ? api().confirm() : api().prompt();
    });
    await close(way);
    await expect(promise).resolves.toBe(expected);
    expect(backdrops()).toHaveLength(0);
  });

  test('a press on the dialog itself answers nothing', async () => {
    const api = setup();
    act(() => void api().confirm({ message: 'Sure?' }));
    fireEvent.mouseDown(screen.getByRole('dialog'));
    fireEvent.mouseDown(screen.getByText('Sure?'));
    expect(backdrops()).toHaveLength(1);
  });

  test('the second press of a double press beside the dialog leaves it open; a single press closes it', async () => {
    const api = setup();
    let answer!: Promise<true>;
    act(() => void (answer = api().alert({ title: 'No destinations' })));
    // the double press began on the button that opened the alert; its second press lands beside it
    fireEvent.mouseDown(backdrops()[0], { detail: 2 });
    expect(backdrops()).toHaveLength(1);
    fireEvent.mouseDown(backdrops()[0], { detail: 1 });
    await expect(answer).resolves.toBe(true);
    expect(backdrops()).toHaveLength(0);
  });

  test('a one-line prompt answers its trimmed text and ignores blanks', async () => {
    const api = setup();
    let answer!: Promise<string | null>;
    act(() => void (answer = api().prompt({ placeholder: 'Name' })));
    const input = screen.getByPlaceholderText('Name');
    await userEvent.type(input, '   {Enter}');
    await userEvent.click(screen.getByRole('button', { name: 'OK' }));
    expect(backdrops()).toHaveLength(1);
    await userEvent.type(input, ' Evening show {Enter}');
    await expect(answer).resolves.toBe('Evening show');
  });

  test('a multi-field prompt keeps the dialog open while a required field is blank', async () => {
    const api = setup();
    let answer!: Promise<Record<string, string> | null>;
    act(() => {
      answer = api().prompt({
        title: 'Add custom destination',
        confirmLabel: 'Add',
        multiField: [
          { name: 'url', label: 'RTMP URL', required: true },
          { name: 'key', label: 'Stream key (optional)', defaultValue: ' k ' },
        ],
      });
    });
    const url = screen.getByLabelText('RTMP URL');
    await userEvent.type(url, '  ');
    await userEvent.click(screen.getByLabelText('Stream key (optional)'));
    await userEvent.click(screen.getByRole('button', { name: 'Add' }));
    expect(backdrops()).toHaveLength(1);
    expect(url).toHaveFocus();
    await userEvent.type(url, 'rtmp://x/app{Enter}');
    await expect(answer).resolves.toEqual({ url: '  rtmp://x/app', key: ' k ' });
  });

  test('a multi-field prompt stays open showing what its check finds, until the fields pass', async () => {
    const api = setup();
    let answer!: Promise<Record<string, string> | null>;
    act(() => {
      answer = api().prompt({
        multiField: [{ name: 'url', label: 'RTMP URL', required: true }],
        validate: (fields) => (fields.url.startsWith('rtmp://') ? null : 'Not an RTMP address.'),
      });
    });
    const url = screen.getByLabelText('RTMP URL');
    await userEvent.type(url, 'http://x{Enter}');
    expect(screen.getByRole('alert')).toHaveTextContent('Not an RTMP address.');
    expect(url).toHaveFocus();
    await userEvent.clear(url);
    expect(screen.queryByRole('alert')).toBeNull();
    await userEvent.type(url, 'rtmp://x{Enter}');
    await expect(answer).resolves.toEqual({ url: 'rtmp://x' });
  });
});

describe('what the dialog shows', () => {
  test.each([
    { call: (a: DialogApi) => a.alert({ message: 'x' }), title: 'Notice', buttons: ['OK'], tone: 'info' },
    {
      call: (a: DialogApi) => a.alert({ title: 'Failed to start stream', tone: 'danger' }),
      title: 'Failed to start stream',
      buttons: ['OK'],
      tone: 'danger',
    },
    { call: (a: DialogApi) => a.confirm(), title: 'Are you sure?', buttons: ['Cancel', 'Confirm'], tone: 'default' },
    {
      call: (a: DialogApi) => a.confirm({ title: '', confirmLabel: '', cancelLabel: '' }),
      title: 'Confirm',
      buttons: ['Cancel', 'OK'],
      tone: 'default',
    },
    {
      call: (a: DialogApi) => a.prompt({ title: '' }),
      title: 'Enter value',
      buttons: ['Cancel', 'OK'],
      tone: 'default',
    },
    {
      call: (a: DialogApi) => a.confirm({ title: 'Delete stream?', confirmLabel: 'Delete', tone: 'danger' }),
      title: 'Delete stream?',
      buttons: ['Cancel', 'Delete'],
      tone: 'danger',
    },
  ])('$title with $buttons', ({ call, title, buttons, tone }) => {
    const api = setup();
    act(() => void call(api()));
    const dialog = screen.getByRole('dialog');
    expect(dialog).toHaveAttribute('aria-modal', 'true');
    expect(dialog.querySelector('.dialog-title')).toHaveTextContent(title);
    expect(dialog.querySelector('.dialog-header')).toHaveClass(`dialog-tone-${tone}`);
    const labels = [...dialog.querySelectorAll('.dialog-footer button')].map((b) => b.textContent);
    expect(labels).toEqual(buttons);
    const confirm = dialog.querySelector('.dialog-footer button:last-child')!;
    expect(confirm.className).toBe(tone === 'danger' ? 'btn btn-danger' : 'btn btn-primary');
  });

  test('an empty message draws no paragraph', () => {
    const api = setup();
    act(() => void api().alert({ title: 'T' }));
    expect(document.querySelector('.dialog-message')).toBeNull();
  });

  test.each([
    ['alert', (a: DialogApi) => a.alert(), () => screen.getByRole('button', { name: 'OK' })],
    ['confirm', (a: DialogApi) => a.confirm(), () => screen.getByRole('button', { name: 'Confirm' })],
    ['prompt', (a: DialogApi) => a.prompt({ placeholder: 'p' }), () => screen.getByPlaceholderText('p')],
    [
      'multi-field prompt',
      (a: DialogApi) =>
        a.prompt({
          multiField: [
            { name: 'a', label: 'A' },
            { name: 'b', label: 'B' },
          ],
        }),
      () => screen.getByLabelText('A'),
    ],
  ])('the %s takes the focus 30 ms after it shows', (_kind, call, target) => {
    vi.useFakeTimers();
    const api = setup();
    act(() => void call(api()));
    act(() => vi.advanceTimersByTime(29));
    expect(target()).not.toHaveFocus();
    act(() => vi.advanceTimersByTime(1));
    expect(target()).toHaveFocus();
  });
});

test('the delayed focus leaves a field alone that the user already chose', () => {
  vi.useFakeTimers();
  const api = setup();
  act(
    () =>
      void api().prompt({
        multiField: [
          { name: 'url', label: 'URL' },
          { name: 'key', label: 'Key' },
        ],
      }),
  );
  act(() => screen.getByLabelText('Key').focus());
  act(() => vi.advanceTimersByTime(30));
  expect(screen.getByLabelText('Key')).toHaveFocus();
});

describe('stacking', () => {
  test('the newest dialog lies on top and one Escape answers all', async () => {
    const api = setup();
    let first!: Promise<unknown>;
    let second!: Promise<unknown>;
    act(() => {
      first = api().confirm({ title: 'first' });
      second = api().alert({ title: 'second' });
    });
    const titles = [...document.querySelectorAll('.dialog-title')].map((t) => t.textContent);
    expect(titles).toEqual(['first', 'second']);
    fireEvent.keyDown(window, { key: 'Escape' });
    await expect(first).resolves.toBeNull();
    await expect(second).resolves.toBe(true);
    expect(backdrops()).toHaveLength(0);
  });

  test('the dialog layer comes after the content', () => {
    let api: DialogApi | null = null;
    function Grab() {
      api = useDialog();
      return <div className="modal-backdrop">wizard</div>;
    }
    const { container } = render(
      <DialogProvider>
        <Grab />
      </DialogProvider>,
    );
    act(() => void api!.alert({ title: 'over the wizard' }));
    const children = [...container.children].map((c) => c.className);
    expect(children).toEqual(['modal-backdrop', 'dialog-backdrop']);
  });
});

test('useDialog outside a DialogProvider fails', () => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  expect(() => renderHook(() => useDialog())).toThrow('useDialog must be used within DialogProvider');
});
