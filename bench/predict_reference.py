#!/usr/bin/env python3
"""The `predict` program written in PyTorch, as the reference side of
bench/predict_vs_python.sh: reads the scene and the VUZE models file, and runs
the cascade in the routing modes forest, hybrid and soft, each pass from
scratch (the encoder rebuilt and loaded, every node's forests rebuilt and run,
the fingerprints recomputed: nothing is shared between passes), then scores
each class map on the test split. PyTorch runs at its defaults.

    predict_reference.py --data CUBE.mat --gt LABELS.mat --model vuze_models.pkl
                         [--routing all|forest|hybrid|soft] [--maps-dir DIR]

The models file is read with plain pickle.load. The forest networks are the
Marrowick of train_reference.py, loaded strictly. With --maps-dir, the class
maps of `bench/predict_maps maps` found in DIR (classmap_<mode>.bin) are
compared with this script's, pixel by pixel.
"""

import argparse
import os
import pickle
import sys
import time

import numpy as np
import torch
import torch.nn as nn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from train_reference import Marrowick, Ostravel, only_array  # noqa: E402

MIN_P, MAX_P = 1e-06, 0.999999


# ---------------------------------------------------------------------------
# Scene: z-score over all values, per-class seeded shuffle of the labelled
# pixels, the test split's label map.

def load_scene(data_path, gt_path, train_ratio, val_ratio, seed):
    cube = only_array(data_path).astype(np.float32)
    labels = only_array(gt_path).astype(np.int64)
    cube = (cube - cube.mean()) / (cube.std() + 1e-8)
    data = torch.from_numpy(np.ascontiguousarray(cube.transpose(2, 0, 1)))
    num_classes = int(labels.max()) + 1
    labelled = np.argwhere(labels > 0)
    np.random.seed(seed)
    test_mask = np.zeros_like(labels)
    for c in range(1, num_classes):
        coords = labelled[labels[labelled[:, 0], labelled[:, 1]] == c].copy()
        np.random.shuffle(coords)
        n = len(coords)
        n_train, n_val = max(1, int(n * train_ratio)), max(1, int(n * val_ratio))
        test = coords[n_train + n_val:]
        test_mask[test[:, 0], test[:, 1]] = c
    print(f"test: {int((test_mask > 0).sum())} pixels across {num_classes - 1} classes")
    return data, labels, test_mask, num_classes


# ---------------------------------------------------------------------------
# Spectral encoder and routing head.

def conv_branch(d_state, kernel):
    pad = (kernel - 1) // 2
    return nn.Sequential(nn.Conv1d(1, d_state, kernel, padding=pad), nn.BatchNorm1d(d_state), nn.GELU(),
                         nn.Conv1d(d_state, d_state, kernel, padding=pad), nn.BatchNorm1d(d_state), nn.GELU())


class Ferrowin(nn.Module):
    def __init__(self, d_model=64, d_state=16):
        super().__init__()
        total = 3 * d_state
        self.narrow_branch = conv_branch(d_state, 7)
        self.mid_branch = conv_branch(d_state, 15)
        self.wide_branch = conv_branch(d_state, 31)
        self.se_gate = nn.Sequential(nn.AdaptiveAvgPool1d(1), nn.Flatten(), nn.Linear(total, total // 2), nn.GELU(),
                                     nn.Linear(total // 2, total), nn.Sigmoid())
        self.out_proj = nn.Sequential(nn.Linear(total, d_model), nn.LayerNorm(d_model))

    def forward(self, x):
        x = x.unsqueeze(1)
        f = torch.cat([self.narrow_branch(x), self.mid_branch(x), self.wide_branch(x)], 1)
        gate = self.se_gate(f).unsqueeze(-1)
        return self.out_proj((f * gate).mean(2))


class FerrowinEncoder(nn.Module):
    def __init__(self, d_model=64, d_state=16):
        super().__init__()
        self.d_model = d_model
        self.continuum = Ostravel()
        self.ssm = Ferrowin(d_model, d_state)

    def forward(self, x):
        B, C, H, W = x.shape
        removed = self.continuum(x.float())
        fp = self.ssm(removed.permute(0, 2, 3, 1).reshape(B * H * W, C))
        return fp.reshape(B, H, W, self.d_model).permute(0, 3, 1, 2)


class Quorvel(nn.Module):
    def __init__(self, d_model=64):
        super().__init__()
        self.head = nn.Sequential(nn.Linear(d_model, 32), nn.ReLU(inplace=True), nn.Linear(32, 1))

    def forward(self, fp):
        if fp.dim() == 4:
            B, D, H, W = fp.shape
            return torch.sigmoid(self.head(fp.permute(0, 2, 3, 1).reshape(-1, D))).reshape(B, H, W)
        return torch.sigmoid(self.head(fp)).squeeze(-1)


# ---------------------------------------------------------------------------
# Cascade.

def get_global_soft_probs(node_info, data, G):
    forests = node_info["forests"]
    l2g = forests[0]["local_to_global"]
    B, _, H, W = data.shape
    prob_sum = torch.zeros(B, forests[0]["num_classes"], H, W)
    for rec in forests:
        net = Marrowick(rec["num_bands"], rec["num_classes"], rec["num_filters"], rec["num_blocks"],
                        rec["base_filters"])
        net.load_state_dict(dict(rec["state_dict"]), strict=True)
        net.eval()
        with torch.no_grad():
            prob_sum += torch.softmax(net(data), 1)
        del net
    prob_avg = prob_sum / len(forests)
    out = torch.zeros(B, G, H, W)
    for local, g in l2g.items():
        if g < G:
            out[:, g] = prob_avg[:, local]
    return out


def forest_routing_prob(node_probs, left_classes):
    p = torch.zeros(node_probs.shape[0], 1, *node_probs.shape[2:])
    for c in left_classes:
        if c < node_probs.shape[1]:
            p += node_probs[:, c:c + 1]
    return p.clamp(MIN_P, MAX_P)


def router_prob(node_info, fp):
    head = Quorvel(d_model=node_info["d_model"])
    if node_info["router_state"] is not None:
        head.load_state_dict(node_info["router_state"], strict=True)
    head.eval()
    with torch.no_grad():
        return head(fp).unsqueeze(1)


def cascade(tree, models, data, encoder, G, node_id="root", weight=None, fp=None, routing="hybrid"):
    B, _, H, W = data.shape
    if fp is None and routing in ("hybrid", "soft"):
        encoder.eval()
        with torch.no_grad():
            fp = encoder(data)
    if weight is None:
        weight = torch.ones(B, 1, H, W)
    if node_id not in models:
        result = torch.zeros(B, G, H, W)
        if len(tree["classes"]) == 1 and tree["classes"][0] < G:
            result[:, tree["classes"][0]] = 1.0
        return result * weight
    info = models[node_id]
    is_leaf = tree["left"] is None and tree["right"] is None
    needs_probs = is_leaf or routing in ("forest", "hybrid")
    node_probs = get_global_soft_probs(info, data, G) if needs_probs else None
    if is_leaf:
        return node_probs * weight
    left = tree["left"]["classes"]
    if routing == "forest":
        p_left = forest_routing_prob(node_probs, left)
    elif routing == "soft":
        p_left = router_prob(info, fp)
    elif routing == "hybrid":
        f = forest_routing_prob(node_probs, left)
        s = router_prob(info, fp)
        conf = (2.0 * (s - 0.5).abs()).clamp(0, 1)
        p_left = (f + conf * (s - f)).clamp(MIN_P, MAX_P)
    else:
        raise ValueError(f"Unknown routing mode: '{routing}'. Use 'hybrid', 'forest', or 'soft'.")
    p_right = 1.0 - p_left
    result = torch.zeros(B, G, H, W)
    if tree["left"] is not None:
        result += cascade(tree["left"], models, data, encoder, G, node_id + "_L", weight * p_left, fp, routing)
    if tree["right"] is not None:
        result += cascade(tree["right"], models, data, encoder, G, node_id + "_R", weight * p_right, fp, routing)
    return result


def run_inference(tree, models, data, encoder, G, routing):
    with torch.no_grad():
        probs = cascade(tree, models, data.unsqueeze(0), encoder, G, routing=routing)
    return probs.squeeze(0).argmax(0).numpy()  # lowest id wins a tie


# ---------------------------------------------------------------------------
# Scoring.

def compute_metrics(pred, labels, G):
    mask = labels > 0
    p, t = pred[mask], labels[mask]
    n = len(t)
    oa = float((p == t).sum()) / n
    ious, dices, precs, recs, accs = [], [], [], [], []
    pe = 0.0
    for c in range(1, G):
        pc, tc = p == c, t == c
        tp, fp, fn = int((pc & tc).sum()), int((pc & ~tc).sum()), int((~pc & tc).sum())
        if tp + fp + fn:
            ious.append(tp / (tp + fp + fn))
            dices.append(2 * tp / (2 * tp + fp + fn + 1e-8))
            precs.append(tp / (tp + fp + 1e-8))
            recs.append(tp / (tp + fn + 1e-8))
        if tc.sum():
            accs.append(tp / int(tc.sum()))
        pe += (pc.sum() / n) * (tc.sum() / n)
    mean = lambda v: sum(v) / len(v) if v else 0.0  # noqa: E731
    kappa = (oa - pe) / ((1.0 - pe) + 1e-10) if 1.0 - pe > 1e-10 else 0.0
    return oa, mean(ious), mean(dices), mean(precs), mean(recs), mean(accs), kappa


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", required=True)
    parser.add_argument("--gt", required=True)
    parser.add_argument("--model", required=True)
    parser.add_argument("--routing", default="all", choices=["all", "forest", "hybrid", "soft"])
    parser.add_argument("--train_ratio", type=float, default=0.2)
    parser.add_argument("--val_ratio", type=float, default=0.1)
    parser.add_argument("--seed", type=int, default=42)
    parser.add_argument("--maps-dir", help="compare with the class maps of `predict_maps maps` in this directory")
    args = parser.parse_args()
    start = time.time()

    data, labels, test_mask, G = load_scene(args.data, args.gt, args.train_ratio, args.val_ratio, args.seed)
    t = time.time()
    print(f"scene read  {t - start:.2f} s")
    with open(args.model, "rb") as f:
        checkpoint = pickle.load(f)
    print(f"models file read  {time.time() - t:.2f} s")
    models, tree = checkpoint["trained_models"], checkpoint["tree"]
    d_model, d_state = checkpoint.get("d_model", 64), checkpoint.get("d_state", 16)
    eval_labels = np.where(test_mask > 0, labels, 0)

    maps = {}
    overall = time.time()
    for routing in (["forest", "hybrid", "soft"] if args.routing == "all" else [args.routing]):
        encoder = None
        if routing in ("hybrid", "soft"):
            encoder = FerrowinEncoder(d_model=d_model, d_state=d_state)
            encoder.load_state_dict(checkpoint["ssm_state"], strict=True)
            encoder.eval()
            for p in encoder.parameters():
                p.requires_grad_(False)
        t0 = time.time()
        maps[routing] = run_inference(tree, models, data, encoder, G, routing)
        secs = time.time() - t0
        oa, miou, dice, prec, rec, aa, kappa = compute_metrics(maps[routing], eval_labels, G)
        print(f"{routing:7s} inference {secs:6.2f} s  OA {oa:.4f}  mIoU {miou:.4f}  kappa {kappa:.4f}")
    print(f"threads {torch.get_num_threads()}  passes {time.time() - overall:.2f} s  "
          f"whole {time.time() - start:.2f} s")

    if args.maps_dir:
        with open(os.path.join(args.maps_dir, "classmap_shape.txt")) as f:
            shape = tuple(int(v) for v in f.read().split())
        labelled = labels > 0
        for routing, ours in maps.items():
            theirs = np.fromfile(os.path.join(args.maps_dir, f"classmap_{routing}.bin"), dtype=np.int64)
            theirs = theirs.reshape(shape)
            diff = ours != theirs
            print(f"{routing:7s} class maps differ at {int(diff.sum())} of {diff.size} pixels "
                  f"({int((diff & labelled).sum())} labelled)")


if __name__ == "__main__":
    main()
