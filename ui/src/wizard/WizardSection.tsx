import type { ReactNode } from 'react';
import './WizardSection.css';

interface WizardSectionProps {
  title: string;
  rightSlot?: ReactNode;
  children?: ReactNode;
}

export function WizardSection({ title, rightSlot, children }: WizardSectionProps) {
  return (
    <section className="modal-section">
      <div className="modal-section-head">
        <h3>{title}</h3>
        {rightSlot}
      </div>
      <div className="modal-section-body">{children}</div>
    </section>
  );
}
