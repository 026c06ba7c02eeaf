// The event kinds this client sends and reads.
export const Kind = {
  /** Encrypted direct message between two people. */
  dm: 4444,
  /** Public name card, addressable with the "d" tag "card". */
  card: 31000,
  /** Answer to the relay's authentication challenge. */
  auth: 22242,
  /** Signed request to the operator's agent service. */
  agentRequest: 27235,
} as const;
