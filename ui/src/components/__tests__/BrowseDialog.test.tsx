import { render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, test, vi } from 'vitest';
import { browseFolder } from '../../lib/backend';
import type { FolderView } from '../../types/records';
import { splitTypedPath } from '../BrowseDialog';
import { DialogProvider, useDialog, type DialogApi } from '../DialogProvider';

vi.mock('../../lib/backend', async (original) => ({
  ...(await original<typeof import('../../lib/backend')>()),
  browseFolder: vi.fn(),
}));
const mockedBrowse = vi.mocked(browseFolder);

vi.setConfig({ testTimeout: 30_000 });

// A small disk: what browse_folder answers for each folder, or its reason.
const DISK: Record<string, FolderView | string> = {
  '/home/me': {
    path: '/home/me',
    parent: '/home',
    folders: [{ name: 'Videos', path: '/home/me/Videos' }],
    files: [{ name: 'intro.mp4', path: '/home/me/intro.mp4' }],
  },
  '/home/me/Videos': {
    path: '/home/me/Videos',
    parent: '/home/me',
    folders: [],
    files: [
      { name: 'a.mkv', path: '/home/me/Videos/a.mkv' },
      { name: 'b.webm', path: '/home/me/Videos/b.webm' },
    ],
  },
  '/home': { path: '/home', parent: '/', folders: [{ name: 'me', path: '/home/me' }], files: [] },
  '/root': 'Cannot read /root: Permission denied (os error 13)',
};

beforeEach(() => {
  mockedBrowse.mockReset().mockImplementation(async (path?: string) => {
    const found = DISK[path ?? '/home/me'] ?? `Cannot read ${String(path)}: No such file or directory (os error 2)`;
    if (typeof found === 'string') throw found;
    return structuredClone(found);
  });
});

function setup() {
  let api: DialogApi | null = null;
  function Opener() {
    api = useDialog();
    return <button type="button">opener</button>;
  }
  render(
    <DialogProvider>
      <Opener />
    </DialogProvider>,
  );
  const user = userEvent.setup({ delay: null });
  return { user, api: () => api! };
}

const list = () => screen.getByRole('listbox');
const names = () =>
  within(list())
    .getAllByRole('option')
    .map((o) => o.textContent);
const field = () => screen.getByRole('textbox', { name: 'Folder' });

async function openBrowse(directory: boolean) {
  const { user, api } = setup();
  const opener = screen.getByRole('button', { name: 'opener' });
  opener.focus();
  let answer: string | null | undefined;
  const done = api()
    .browse({ directory })
    .then((a) => (answer = a));
  await screen.findByRole('dialog', { name: directory ? 'Choose a folder' : 'Choose a video file' });
  await waitFor(() => expect(field()).toHaveValue('/home/me'));
  return { user, opener, done, answer: () => answer };
}

describe('BrowseDialog', () => {
  test('starts in the home folder with sub-folders first, and goes into folders and up by keyboard', async () => {
    const { user } = await openBrowse(false);
    expect(mockedBrowse).toHaveBeenCalledWith(undefined);
    expect(names()).toEqual(['Videos', 'intro.mp4']);
    expect(list()).toHaveAccessibleName('Contents of /home/me');
    expect(field()).toHaveFocus();

    // Into the list and onto the folder: Enter opens it.
    await user.tab();
    await user.tab();
    await user.tab();
    expect(list()).toHaveFocus();
    await user.keyboard('{Enter}');
    await waitFor(() => expect(field()).toHaveValue('/home/me/Videos'));
    expect(names()).toEqual(['a.mkv', 'b.webm']);
    // Backspace goes up, as the Up button does.
    await user.keyboard('{Backspace}');
    await waitFor(() => expect(field()).toHaveValue('/home/me'));
    await user.click(screen.getByRole('button', { name: 'Up' }));
    await waitFor(() => expect(field()).toHaveValue('/home'));
    expect(names()).toEqual(['me']);
  });

  test('chooses a file with the arrows and Enter, and gives the focus back', async () => {
    const { user, opener, done, answer } = await openBrowse(false);
    list().focus();
    expect(screen.getByRole('button', { name: 'Choose' })).toBeDisabled();
    await user.keyboard('{ArrowDown}');
    expect(within(list()).getByRole('option', { name: 'intro.mp4' })).toHaveAttribute('aria-selected', 'true');
    expect(list()).toHaveAttribute(
      'aria-activedescendant',
      within(list()).getByRole('option', { name: 'intro.mp4' }).id,
    );
    expect(screen.getByRole('button', { name: 'Choose' })).toBeEnabled();
    await user.keyboard('{Enter}');
    await done;
    expect(answer()).toBe('/home/me/intro.mp4');
    expect(screen.queryByRole('dialog')).toBeNull();
    await waitFor(() => expect(opener).toHaveFocus());
  });

  test('a folder is chosen as the one shown; its files cannot be picked', async () => {
    const { user, done, answer } = await openBrowse(true);
    expect(within(list()).getByRole('option', { name: 'intro.mp4' })).toHaveAttribute('aria-disabled', 'true');
    await user.dblClick(within(list()).getByRole('option', { name: 'intro.mp4' }));
    expect(screen.getByRole('dialog')).toBeInTheDocument();
    await user.dblClick(within(list()).getByRole('option', { name: 'Videos' }));
    await waitFor(() => expect(field()).toHaveValue('/home/me/Videos'));
    await user.click(screen.getByRole('button', { name: 'Choose This Folder' }));
    await done;
    expect(answer()).toBe('/home/me/Videos');
  });

  test('a typed folder that cannot be read shows its reason and can be corrected', async () => {
    const { user } = await openBrowse(true);
    await user.clear(field());
    await user.type(field(), '/root{Enter}');
    expect(await screen.findByRole('alert')).toHaveTextContent('Cannot read /root: Permission denied (os error 13)');
    expect(field()).toHaveValue('/root');
    expect(screen.getByRole('button', { name: 'Choose This Folder' })).toBeDisabled();
    await user.clear(field());
    await user.type(field(), '/home');
    await user.click(screen.getByRole('button', { name: 'Open' }));
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());
    expect(names()).toEqual(['me']);
  });

  test('what is typed while the first folder is still being read is kept', async () => {
    let answerHome: (view: FolderView) => void = () => {};
    mockedBrowse.mockImplementationOnce(() => new Promise<FolderView>((resolve) => (answerHome = resolve)));
    const { user, api } = setup();
    void api().browse({ directory: true });
    await screen.findByRole('dialog', { name: 'Choose a folder' });
    await user.type(field(), '/home');
    answerHome(structuredClone(DISK['/home/me'] as FolderView));
    await waitFor(() => expect(names()).toEqual(['Videos', 'intro.mp4']));
    expect(field()).toHaveValue('/home');
    await user.type(field(), '{Enter}');
    await waitFor(() => expect(list()).toHaveAccessibleName('Contents of /home'));
  });

  test('a pasted path of a listed video file chooses it; of another file, the reason stays', async () => {
    const { user, done, answer } = await openBrowse(false);
    await user.clear(field());
    await user.type(field(), '/home/me/Videos/notes.txt{Enter}');
    expect(await screen.findByRole('alert')).toHaveTextContent('No such file or directory');
    await user.clear(field());
    await user.type(field(), '/home/me/Videos/b.webm{Enter}');
    await done;
    expect(answer()).toBe('/home/me/Videos/b.webm');
  });

  test.each([
    ['Escape', async (user: ReturnType<typeof userEvent.setup>) => user.keyboard('{Escape}')],
    ['Cancel', async (user: ReturnType<typeof userEvent.setup>) => user.click(screen.getByText('Cancel'))],
  ])('%s closes it with no path', async (_, close) => {
    const { user, opener, done, answer } = await openBrowse(false);
    await close(user);
    await done;
    expect(answer()).toBeNull();
    await waitFor(() => expect(opener).toHaveFocus());
  });

  test('Tab stays inside the dialog', async () => {
    const { user } = await openBrowse(false);
    const dialog = screen.getByRole('dialog');
    for (let i = 0; i < 8; i++) {
      await user.tab();
      expect(dialog.contains(document.activeElement)).toBe(true);
    }
  });
});

test.each([
  ['/home/me/a.mp4', { folder: '/home/me', name: 'a.mp4' }],
  ['/a.mp4', { folder: '/', name: 'a.mp4' }],
  ['C:\\Videos\\a.mp4', { folder: 'C:\\Videos', name: 'a.mp4' }],
  ['C:\\a.mp4', { folder: 'C:\\', name: 'a.mp4' }],
  ['a.mp4', null],
  ['/home/me/', null],
])('splitTypedPath(%s)', (path, expected) => {
  expect(splitTypedPath(path)).toEqual(expected);
});
