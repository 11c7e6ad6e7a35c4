// The island page's entry: its store, its sound bank and the start routine.
import './island.css';
import { IslandStore } from './store.js';
import { startIsland } from './controller.js';
import { SoundBank } from './vocabulary.js';

startIsland({ store: new IslandStore(), sounds: new SoundBank() });
