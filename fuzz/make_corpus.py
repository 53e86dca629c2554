#!/usr/bin/python3
"""Writes the seed files of the fuzz targets that PyTorch and Python make
(fuzz/make_corpus.cpp writes those of the project's writers and matio):

    /usr/bin/python3 fuzz/make_corpus.py fuzz/corpus   (Debian python3-torch)

"real-*" files are written by torch.save and pickle.dump as they stand;
"crafted-*" files are written by them too but hold what the readers refuse
(views sharing a storage in a state dictionary, protocol 2's bytes), or are
real ones re-packed in ways those writers do not use (deflated records, zip64
headers). Each is a few kilobytes at most."""

import collections
import io
import os
import pickle
import sys
import zipfile

import torch


def put(corpus, target, name, data):
    os.makedirs(os.path.join(corpus, target), exist_ok=True)
    with open(os.path.join(corpus, target, name), "wb") as f:
        f.write(data)
    print(f"{target}/{name}: {len(data)} bytes")


def saved(obj):
    buffer = io.BytesIO()
    torch.save(obj, buffer)
    return buffer.getvalue()


def repacked(archive, compression, force_zip64=False):
    """The archive's records written again, each with `compression`."""
    source = zipfile.ZipFile(io.BytesIO(archive))
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression) as out:
        for info in source.infolist():
            with out.open(zipfile.ZipInfo(info.filename), "w", force_zip64=force_zip64) as record:
                record.write(source.read(info.filename))
    return buffer.getvalue()


def main(corpus):
    torch.manual_seed(0)
    network = torch.nn.Sequential(torch.nn.Conv2d(1, 2, 3), torch.nn.BatchNorm2d(2), torch.nn.Linear(3, 2))
    state = network.state_dict()
    state_file = saved(state)
    put(corpus, "weights", "real-torch-state-dict.pth", state_file)

    base = torch.arange(12, dtype=torch.float32).reshape(3, 4)
    # Views sharing one storage: read, but refused as a state dictionary,
    # whose tensors would claim more than the storage holds.
    views = collections.OrderedDict([("float", base), ("view", base[1:, ::2]), ("transposed", base.t())])
    put(corpus, "weights", "crafted-torch-views.pt", saved(views))
    tensors = collections.OrderedDict(
        [
            ("float", base),
            ("double", torch.linspace(0, 1, 5, dtype=torch.float64)),
            ("half", torch.tensor([1.5, -2.0], dtype=torch.float16)),
            ("bfloat16", torch.tensor([0.5, 4.0], dtype=torch.bfloat16)),
            ("int8", torch.tensor([-128, 127], dtype=torch.int8)),
            ("uint8", torch.tensor([0, 255], dtype=torch.uint8)),
            ("int16", torch.tensor([-2, 3], dtype=torch.int16)),
            ("int32", torch.tensor([1 << 30], dtype=torch.int32)),
            ("int64", torch.tensor(7)),
            ("bool", torch.tensor([True, False])),
            ("empty", torch.zeros(0, 3)),
        ]
    )
    put(corpus, "weights", "real-torch-dtypes.pt", saved(tensors))
    put(corpus, "weights", "crafted-deflated.pt", repacked(state_file, zipfile.ZIP_DEFLATED))
    put(corpus, "weights", "crafted-zip64.pt", repacked(state_file, zipfile.ZIP_STORED, force_zip64=True))

    record = {
        "a": [1, 2.5, None, True, "x", -(1 << 40)],
        "nested": {"b": (1, 2), "c": []},
        "state": collections.OrderedDict(w=torch.ones(2, 3), n=torch.tensor(3)),
    }
    put(corpus, "pickle", "real-python-protocol4.pkl", pickle.dumps(record, protocol=4))
    # Protocol 2 stores bytes through _codecs.encode, a call the reader refuses.
    put(corpus, "pickle", "crafted-python-protocol2.pkl", pickle.dumps(record, protocol=2))
    models = {
        "trained_models": {},
        "tree": {"classes": [1], "depth": 0, "left": None, "right": None},
        "d_model": 4,
        "d_state": 2,
    }
    put(corpus, "models_file", "crafted-python-one-leaf.pkl", pickle.dumps(models, protocol=4))
    # The pickle of a weight archive: persistent ids, which plain pickles refuse.
    put(corpus, "pickle", "crafted-archive-data.pkl",
        zipfile.ZipFile(io.BytesIO(state_file)).read(zipfile.ZipFile(io.BytesIO(state_file)).namelist()[0]))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus"))
