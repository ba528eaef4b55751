// Type declarations of the Quillmark client (quillmark.js).

/** The agent's ports, tried in this order: 56454, 56554, 56654. */
export declare const PORTS: readonly number[];

/** The path table key of the installed adapter. */
export declare const PATH_ID: string;

/** Codes of failures that happen before the agent answers (negative, unlike the agent's). */
export declare const ErrorCode: Readonly<{
  /** The agent is not running, or the browser blocked the page's access to the local network. */
  UNREACHABLE: -1;
  /** Something answered that is not the agent, or the answer could not be read. */
  BAD_ANSWER: -2;
  /** The client's session was closed. */
  CLOSED: -3;
}>;

/** The agent's result codes (61xxx) and their meanings. */
export declare const RESULT_CODES: Readonly<Record<number, string>>;

/** The crypto component's error values and their meanings. */
export declare const COMPONENT_ERRORS: Readonly<Record<number, string>>;

/** A readable meaning of a result code, a component error value or an ErrorCode. */
export declare function describeCode(code: number | string): string;

/** The JSON text of a request (values as strings, Base64-marked where needed). */
export declare function requestJson(fields: Record<string, string | number | boolean | null | undefined>): string;

/** The form body of a request: "Parameter=" and the escaped Base64 of the JSON text. */
export declare function encodeRequest(fields: Record<string, string | number | boolean | null | undefined>): string;

/** The answer's keys with their values decoded from Base64 as UTF-8. */
export declare function decodeAnswer(body: string): Record<string, string>;

/** The one error class of the client. */
export declare class QuillmarkError extends Error {
  name: 'QuillmarkError';
  /** The agent's result code (61xxx) or a negative ErrorCode. */
  code: number;
  /** The component's error value (docs/component.md) when code is 61011. */
  componentError?: number;
  /** The function whose call failed (the message names what failed in words instead). */
  functionName?: string;
  /**
   * When the agent was not reached: the browser's local network permission for this page,
   * "prompt" (its requests to this computer held until the person allows them) or "denied".
   */
  localNetworkAccess?: 'prompt' | 'denied';
  /** True when the agent could not be reached at all. */
  readonly unreachable: boolean;
  /** True for a wrong PIN (component error 3002 or 3004). */
  readonly wrongPin: boolean;
}

export interface ConnectOptions {
  /** "localhost" (default) or "127.0.0.1". */
  host?: string;
  /** Where the local network permission is read (default navigator.permissions). */
  permissions?: { query(descriptor: { name: string }): Promise<{ state: string }> };
  /** The page's host name (default location.hostname): a page on this computer needs no permission. */
  pageHost?: string;
  /** Ports to try, in order (default PORTS). */
  ports?: readonly number[];
  /** Milliseconds each port may take to answer the probe (default 3000). */
  timeout?: number;
  /** Milliseconds opening the session and each later call may take; 0 (default): no limit. */
  callTimeout?: number;
  /** Path table key of the adapter (default PATH_ID unless libDir or comName is given). */
  pathId?: string;
  /** Adapter folder and name, checked against the agent's path table. */
  libDir?: string;
  comName?: string;
  /** Lowest acceptable agent version (default "1.0.0.0"). */
  minServerVersion?: string;
  /** Lowest acceptable adapter version. */
  minLibVersion?: string;
  /** Installer whose version the agent reports as installerVersion. */
  installerName?: string;
  /** A fetch implementation (default the global fetch). */
  fetch?: typeof fetch;
}

export interface CertificateInfo {
  /** Base64 DER. */
  certificate: string;
  /** RFC 4514 names. */
  subject: string;
  issuer: string;
  /** Upper-case hex. */
  serialNumber: string;
  /** UTC, "YYYY-MM-DD HH:MM:SS". */
  notBefore: string;
  notAfter: string;
}

export type HashName = 'SHA-256' | 'SHA-1' | 'SHA-384' | 'SHA-512';

export interface SignOptions {
  /** The PIN; empty uses the session's login. */
  pin?: string;
  /** Leave the content out of the CMS. */
  detached?: boolean;
  /** data is Base64 of bytes. */
  base64?: boolean;
  noCertificate?: boolean;
  noSigningTime?: boolean;
  /** A hash name or the component's iHashFlag. Default SHA-256. */
  hash?: HashName | number;
  /** Code page turning the text into bytes (default: the component's, UTF-8). */
  codePage?: string;
}

export declare class QuillmarkClient {
  /** The agent's address, "https://localhost:<port>/". */
  readonly url: string;
  readonly port: number;
  readonly sessionId: string;
  readonly serverVersion: string;
  readonly libVersion: string;
  readonly installerVersion?: string;
  readonly closed: boolean;

  /** Sends one request of the session; answers every decoded key of the answer. */
  request(functionName: string, params?: Record<string, string | number | boolean | null | undefined>): Promise<Record<string, string>>;
  /** Calls a function; answers its result text or rejects with a QuillmarkError. */
  call(functionName: string, params?: Record<string, string | number | boolean | null | undefined>): Promise<string>;
  /** Ends the session. */
  close(): Promise<void>;

  certificates(options?: { allTokens?: boolean }): Promise<string[]>;
  certificateInfo(certificate: string): Promise<CertificateInfo>;
  listCertificates(options?: { allTokens?: boolean }): Promise<CertificateInfo[]>;
  verifyPin(pin: string): Promise<void>;
  pinErrorCount(): Promise<number>;
  logout(): Promise<void>;
  /** Answers Base64 CMS SignedData. */
  sign(data: string, options?: SignOptions): Promise<string>;
  /** Answers Base64 CMS EnvelopedData. */
  encrypt(certificate: string, data: string, options?: { base64?: boolean }): Promise<string>;
  decrypt(cipher: string, options?: { pin?: string; base64?: boolean; keyUsage?: 0 | 1 | 2 | 3 }): Promise<string>;
  /** Answers the signed XML. */
  xmlSign(xml: string, options?: { pin?: string; signatureId?: string }): Promise<string>;
  setChannelValue(channel: string, value: string, options: { domains: string | string[]; timeout?: number }): Promise<void>;
  getChannelValue(channel: string): Promise<string>;
}

/** Finds the agent, opens a session and answers its client. */
export declare function connect(options?: ConnectOptions): Promise<QuillmarkClient>;
