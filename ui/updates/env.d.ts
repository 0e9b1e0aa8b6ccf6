/** The update host, a build setting shared with the native side. */
declare const __VELLICOR_UPDATE_HOST__: string;
