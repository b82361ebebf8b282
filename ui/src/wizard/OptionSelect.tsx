import { useLayoutEffect, useRef } from 'react';

interface OptionSelectProps<T extends string | number> {
  value: T;
  options: readonly { value: T; label: string }[];
  onChange: (value: T) => void;
  className?: string;
  disabled?: boolean;
  id?: string;
  'aria-label'?: string;
  'aria-labelledby'?: string;
}

// A select over a fixed table. A value outside the table (an odd stored bitrate or encoder) stays
// in the form untouched, and the select then shows no entry instead of pretending the first one.
export function OptionSelect<T extends string | number>(props: OptionSelectProps<T>) {
  const { value, options, onChange, className = 'select', disabled, id } = props;
  const ref = useRef<HTMLSelectElement>(null);
  const index = options.findIndex((o) => o.value === value);

  useLayoutEffect(() => {
    if (ref.current && index < 0) ref.current.selectedIndex = -1;
  });

  return (
    <select
      ref={ref}
      id={id}
      aria-label={props['aria-label']}
      aria-labelledby={props['aria-labelledby']}
      className={className}
      disabled={disabled}
      value={index < 0 ? '' : String(value)}
      onChange={(e) => {
        const chosen = options.find((o) => String(o.value) === e.target.value);
        if (chosen) onChange(chosen.value);
      }}
    >
      {options.map((o) => (
        <option key={String(o.value)} value={String(o.value)}>
          {o.label}
        </option>
      ))}
    </select>
  );
}
