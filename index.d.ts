// Runs MNN-format models on the CPU. Inference happens on the Node.js thread
// pool; results arrive in a callback.

/**
 * Element-type codes: 1 float32, 2 float64, 3 int32, 4 uint32, 5 int16,
 * 6 uint16, 7 int8, 8 uint8, 9 int64, 10 uint64. On input, 0 and any other
 * number mean the input tensor's own type; in a description, 0 means that the
 * tensor's element type has no code.
 */
export type TensorDataType = 0 | 1 | 2 | 3 | 4 | 5 | 6 | 7 | 8 | 9 | 10;

/** Any typed array; its bytes are taken as they lie, whatever its kind. */
export type TypedArray =
  | Int8Array | Uint8Array | Uint8ClampedArray
  | Int16Array | Uint16Array
  | Int32Array | Uint32Array | Float32Array
  | Float64Array | BigInt64Array | BigUint64Array;

/** One tensor of a model, as GetInputsInfo and GetOutputsInfo report it. */
export interface TensorInfo {
  name: string;
  /** Extents as the engine holds them; an open extent may be negative. */
  shape: number[];
  type: TensorDataType;
}

/** The data for one model input, keyed by the input's name in Run's inputs. */
export interface InputEntry {
  /** Bytes of the input; their count must match the shape and element type. */
  data: TypedArray;
  /** A TensorDataType code (truncated to an integer); absent means the input tensor's own type. */
  type?: TensorDataType | number;
  /** Resizes the run's input (at most nine extents, none negative). */
  shape?: number[];
}

/** One output of a finished run. */
export interface OutputEntry {
  /** A copy of the output's memory in the engine's own layout and element type. */
  data: ArrayBuffer;
  shape: number[];
}

export type Inputs = Record<string, InputEntry>;
export type Outputs = Record<string, OutputEntry>;

/**
 * Called once per run, with `this` undefined: (undefined, outputs) on success,
 * (error, undefined) when staging or inference failed. Should the engine throw
 * while running, the only argument is an Error.
 */
export type RunCallback = (
  ...args: [error: undefined, outputs: Outputs] | [error: Error, outputs: undefined]
) => void;

export declare class MNNSession {
  /**
   * Loads a model from a file path or from the bytes a typed array views. Any
   * other argument, or a model that does not load, leaves an object without a
   * model, whose methods then throw "model not loaded".
   */
  constructor(model: string | TypedArray);
  /** Throws "model not loaded", or "session not created" when the engine made no session. */
  GetInputsInfo(): Record<string, TensorInfo>;
  /** Throws like GetInputsInfo. */
  GetOutputsInfo(): Record<string, TensorInfo>;
  /**
   * Stages the inputs (copied before Run returns) and queues the run. Throws
   * for values of the wrong kind and on an object without a model.
   */
  Run(inputs: Inputs, callback: RunCallback): void;
}

/** The addon's release, "1.0.6". */
export declare const __release__: string;
