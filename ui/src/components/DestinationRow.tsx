import { MASKED_KEY } from '../lib/text';
import type { CustomDestination } from '../types/arguments';
import './DestinationRow.css';

// A saved custom destination in a list: its address, and a mask where it has a key.
export function DestinationRow({ destination }: { destination: CustomDestination }) {
  return (
    <div className="dest-row">
      <span className="dest-url">{destination.url}</span>
      {destination.key !== '' && <span className="dest-key">{MASKED_KEY}</span>}
    </div>
  );
}
