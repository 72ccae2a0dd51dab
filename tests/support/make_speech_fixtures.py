#!/usr/bin/python3
"""Tiny stand-ins for the speech models, made at build time.

  make_speech_fixtures.py kokoro <dir>   ONNX models with the Kokoro signature
                                         (needs Debian's python3-onnx)
  make_speech_fixtures.py whisper <dir>  whisper model files without tensors
                                         (standard library only)

kokoro_sig.onnx: input_ids int64 [1,N], style float [1,256], speed float [1];
waveform = Concat(Cast(input_ids) * speed, style) -> [1, N+256], so a test can
read back exactly what the synthesiser fed in. int64_out.onnx answers int64;
wrong_input.onnx names its first input "tokens"; garbage.onnx is no model.
"""
import os
import struct
import sys


def kokoro(out):
    import onnx
    from onnx import TensorProto, helper

    def model(first_input="input_ids", out_type=TensorProto.FLOAT):
        inputs = [
            helper.make_tensor_value_info(first_input, TensorProto.INT64, [1, "N"]),
            helper.make_tensor_value_info("style", TensorProto.FLOAT, [1, 256]),
            helper.make_tensor_value_info("speed", TensorProto.FLOAT, [1]),
        ]
        nodes = [
            helper.make_node("Cast", [first_input], ["ids_f"], to=TensorProto.FLOAT),
            helper.make_node("Mul", ["ids_f", "speed"], ["scaled"]),
            helper.make_node("Concat", ["scaled", "style"], ["wave_f"], axis=1),
        ]
        if out_type == TensorProto.FLOAT:
            nodes.append(helper.make_node("Identity", ["wave_f"], ["waveform"]))
        else:
            nodes.append(helper.make_node("Cast", ["wave_f"], ["waveform"], to=out_type))
        outputs = [helper.make_tensor_value_info("waveform", out_type, [1, "M"])]
        graph = helper.make_graph(nodes, "kokoro_signature", inputs, outputs)
        m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
        m.ir_version = 8
        onnx.checker.check_model(m)
        return m

    onnx.save(model(), os.path.join(out, "kokoro_sig.onnx"))
    onnx.save(model(out_type=TensorProto.INT64), os.path.join(out, "int64_out.onnx"))
    onnx.save(model(first_input="tokens"), os.path.join(out, "wrong_input.onnx"))
    with open(os.path.join(out, "garbage.onnx"), "wb") as f:
        f.write(b"this is not an onnx model\n" * 8)


def whisper(out):
    def write(name, n_vocab, tokens):
        with open(os.path.join(out, name), "wb") as f:
            f.write(struct.pack("<I", 0x67676D6C))
            f.write(struct.pack("<11i", n_vocab, 1500, 64, 1, 1, 448, 64, 1, 1, 80, 1))
            f.write(struct.pack("<2i", 80, 201))
            f.write(b"\0" * (80 * 201 * 4))
            f.write(struct.pack("<i", len(tokens)))
            for t in tokens:
                f.write(struct.pack("<i", len(t)))
                f.write(t)

    printable = [bytes([c]) for c in range(0x20, 0x7F)]
    write("en.bin", 51864, printable)
    write("multi.bin", 51865, printable)
    write("nospace.bin", 51864, [t for t in printable if t != b" "])


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("kokoro", "whisper"):
        sys.exit(__doc__)
    os.makedirs(sys.argv[2], exist_ok=True)
    {"kokoro": kokoro, "whisper": whisper}[sys.argv[1]](sys.argv[2])


if __name__ == "__main__":
    main()
