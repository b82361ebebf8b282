import type { ReactNode } from 'react';
import logoUrl from '../assets/logo.png';
import { BarsIcon, CogIcon, DashboardIcon, HelpIcon, PlayIcon } from './icons';
import './Sidebar.css';

export type PageId = 'dashboard' | 'streams' | 'settings' | 'analytics' | 'help';

export const NAV_ITEMS: ReadonlyArray<{ id: PageId; label: string; icon: ReactNode }> = [
  { id: 'dashboard', label: 'Dashboard', icon: <DashboardIcon /> },
  { id: 'streams', label: 'Streams', icon: <PlayIcon /> },
  { id: 'settings', label: 'Settings', icon: <CogIcon /> },
  { id: 'analytics', label: 'Analytics', icon: <BarsIcon /> },
  { id: 'help', label: 'Help', icon: <HelpIcon /> },
];

export function Sidebar({ active, onChange }: { active: string; onChange: (id: PageId) => void }) {
  return (
    <aside className="sidebar">
      <div className="sidebar-brand">
        <img src={logoUrl} width={32} height={32} alt="Orvanto" />
        <span>Orvanto</span>
      </div>
      <nav className="sidebar-nav">
        {NAV_ITEMS.map((item) => (
          <button
            key={item.id}
            type="button"
            className={item.id === active ? 'nav-item active' : 'nav-item'}
            aria-current={item.id === active ? 'page' : undefined}
            onClick={() => onChange(item.id)}
          >
            {item.icon}
            <span>{item.label}</span>
          </button>
        ))}
      </nav>
    </aside>
  );
}
