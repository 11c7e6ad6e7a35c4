import './settings.css';
import { startSettingsPage } from './page.js';

startSettingsPage();
