#!/usr/bin/python3
"""Trains a small SentencePiece Unigram model (T5's kind: nmt_nfkc normalization, no byte
fallback), writes it as a tokenizer.json and prints the ids SentencePiece itself gives
for every text of a corpus, as JSON {"ids": [[...] or null, ...]}.

Usage: sentencepiece_unigram.py <corpus.json> <output folder>
The model's tables are read straight from its serialized form (protobuf wire format),
so nothing but python3-sentencepiece is needed."""
import base64
import io
import json
import os
import struct
import sys

import sentencepiece as spm

TRAINING_TEXT = """The quick brown fox jumps over the lazy dog.
A tokenizer turns text into pieces, and pieces into numbers.
Unigram models keep the segmentation with the highest probability.
Numbers like 12345 and 2024 appear in text, as do dates: 2024-12-17.
Café, naïve, résumé and façade carry accents; ﬁ and ４２ are compatibility forms.
Some people write in 日本語 or 中文, others in Русский or Ελληνικά.
Whitespace   runs, tabs\tand new lines are folded by the normalizer.
""" * 4


def varint(data, pos):
    result = shift = 0
    while True:
        b = data[pos]
        pos += 1
        result |= (b & 0x7F) << shift
        if not b & 0x80:
            return result, pos
        shift += 7


def fields(data):
    """Yields (field number, wire type, value) of one protobuf message."""
    pos = 0
    while pos < len(data):
        key, pos = varint(data, pos)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, pos = varint(data, pos)
        elif wire == 1:
            value, pos = data[pos:pos + 8], pos + 8
        elif wire == 2:
            length, pos = varint(data, pos)
            value, pos = data[pos:pos + length], pos + length
        elif wire == 5:
            value, pos = data[pos:pos + 4], pos + 4
        else:
            raise ValueError("unexpected wire type %d" % wire)
        yield number, wire, value


def main():
    corpus_file, out_dir = sys.argv[1], sys.argv[2]
    model = io.BytesIO()
    spm.SentencePieceTrainer.train(
        sentence_iterator=iter(TRAINING_TEXT.splitlines()), model_writer=model, model_type="unigram",
        vocab_size=180, normalization_rule_name="nmt_nfkc", character_coverage=1.0, num_threads=1,
        hard_vocab_limit=False, minloglevel=2)
    proto = model.getvalue()

    pieces, charsmap, unk_id = [], b"", 0
    for number, _, value in fields(proto):
        if number == 1:  # SentencePiece
            piece, score, kind = "", 0.0, 1
            for n, _, v in fields(value):
                if n == 1:
                    piece = v.decode("utf-8")
                elif n == 2:
                    score = struct.unpack("<f", v)[0]
                elif n == 3:
                    kind = v
            if kind == 2:  # UNKNOWN
                unk_id = len(pieces)
            pieces.append([piece, score])
        elif number == 3:  # NormalizerSpec
            for n, _, v in fields(value):
                if n == 2:
                    charsmap = v

    tokenizer = {
        "version": "1.0",
        "added_tokens": [],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Precompiled", "precompiled_charsmap": base64.b64encode(charsmap).decode("ascii")},
            {"type": "Strip", "strip_left": True, "strip_right": True},
            {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "},
        ]},
        "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True},
        "post_processor": None,
        "decoder": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always"},
        "model": {"type": "Unigram", "unk_id": unk_id, "vocab": pieces, "byte_fallback": False},
    }
    with open(os.path.join(out_dir, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer, f, ensure_ascii=False)

    processor = spm.SentencePieceProcessor(model_proto=proto)
    with open(corpus_file, encoding="utf-8") as f:
        corpus = json.load(f)
    # The control pieces are never matched in text by SentencePiece; a tokenizer.json
    # keeps them in the vocabulary, so texts that spell them out are not compared (null).
    controls = ("<unk>", "<s>", "</s>")
    json.dump({"ids": [None if any(c in text for c in controls) else processor.encode(text) for text in corpus]},
              sys.stdout)


if __name__ == "__main__":
    main()
