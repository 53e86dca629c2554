#!/usr/bin/env python3
"""The `train` program's loop written in PyTorch, as the reference side of
bench/run_as_user.sh: same network (continuum removal, three 3-D convolution
blocks, squeeze-and-excitation, 2-D U-Net encoder and decoder), same loss,
optimiser, scheduler, validation every 10th epoch with a best-weight
checkpoint, and a test pass at the end. PyTorch runs at its defaults.

    train_reference.py --data CUBE.mat --gt LABELS.mat [--epochs N] [--out-dir DIR]

Reads MATLAB v5 files itself (no SciPy needed).
"""

import argparse
import os
import struct
import time
import zlib

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

# ---------------------------------------------------------------------------
# MATLAB v5 reader: numeric arrays only, which is what the scenes hold.

MAT_TYPES = {1: np.int8, 2: np.uint8, 3: np.int16, 4: np.uint16, 5: np.int32, 6: np.uint32,
             7: np.float32, 9: np.float64, 12: np.int64, 13: np.uint64}


def _elements(buf, pos, end):
    while pos + 8 <= end:
        dtype, nbytes = struct.unpack_from("<II", buf, pos)
        if dtype >> 16:  # small element: size in the upper half, data in the tag
            nbytes, dtype = dtype >> 16, dtype & 0xFFFF
            yield dtype, buf[pos + 4:pos + 4 + nbytes]
            pos += 8
        else:
            yield dtype, buf[pos + 8:pos + 8 + nbytes]
            pos += 8 + nbytes + (-nbytes % 8)


def _matrix(data):
    parts = list(_elements(data, 0, len(data)))
    dims = np.frombuffer(parts[1][1], dtype=np.int32)
    name = bytes(parts[2][1]).decode("ascii")
    dtype, raw = parts[3]
    values = np.frombuffer(raw, dtype=MAT_TYPES[dtype])
    return name, values.reshape(tuple(dims), order="F")


def load_mat(path):
    with open(path, "rb") as f:
        buf = f.read()
    variables = {}
    for dtype, data in _elements(buf, 128, len(buf)):
        if dtype == 15:
            data = zlib.decompress(data)
            dtype, data = next(_elements(data, 0, len(data)))
        if dtype == 14:
            name, value = _matrix(data)
            variables[name] = value
    return variables


def only_array(path):
    arrays = [v for k, v in load_mat(path).items() if not k.startswith("__")]
    return arrays[0]


# ---------------------------------------------------------------------------
# Network.

class Ostravel(nn.Module):
    def forward(self, x):
        B, C, H, W = x.shape
        spectra = x.permute(0, 2, 3, 1).reshape(-1, C)
        bands = torch.linspace(0, 1, C, device=x.device).unsqueeze(0)
        lo = spectra.min(dim=1, keepdim=True)[0]
        hi = spectra.max(dim=1, keepdim=True)[0]
        removed = spectra / (lo + (hi - lo) * bands + 1e-8)
        return removed.reshape(B, H, W, C).permute(0, 3, 1, 2)


class Single3DBlock(nn.Module):
    def __init__(self, cin, cout, k=(7, 3, 3)):
        super().__init__()
        self.block = nn.Sequential(nn.Conv3d(cin, cout, k, padding=tuple(i // 2 for i in k)),
                                   nn.BatchNorm3d(cout), nn.ReLU(inplace=True))

    def forward(self, x):
        return self.block(x)


class Spectral3DStack(nn.Module):
    def __init__(self, num_bands, num_filters=8, num_blocks=3):
        super().__init__()
        self.stack = nn.Sequential(*[Single3DBlock(1 if i == 0 else num_filters, num_filters)
                                     for i in range(num_blocks)])
        self.out_channels = num_filters * num_bands

    def forward(self, x):
        y = self.stack(x.unsqueeze(1))
        B, Fi, D, H, W = y.shape
        return y.reshape(B, Fi * D, H, W)


class Palvane(nn.Module):
    def __init__(self, channels, reduction=16):
        super().__init__()
        self.pool = nn.AdaptiveAvgPool2d(1)
        self.fc = nn.Sequential(nn.Linear(channels, channels // reduction), nn.ReLU(inplace=True),
                                nn.Linear(channels // reduction, channels), nn.Sigmoid())

    def forward(self, x):
        B, C = x.shape[:2]
        return x * self.fc(self.pool(x).view(B, C)).view(B, C, 1, 1)


class ConvBlock(nn.Module):
    def __init__(self, cin, cout, dropout=0.3):
        super().__init__()
        self.block = nn.Sequential(nn.Conv2d(cin, cout, 3, padding=1), nn.BatchNorm2d(cout), nn.ReLU(inplace=True),
                                   nn.Dropout2d(dropout), nn.Conv2d(cout, cout, 3, padding=1),
                                   nn.BatchNorm2d(cout), nn.ReLU(inplace=True))

    def forward(self, x):
        return self.block(x)


class Brisane(nn.Module):
    def __init__(self, cin, bf):
        super().__init__()
        self.enc1, self.enc2 = ConvBlock(cin, bf), ConvBlock(bf, bf * 2)
        self.enc3, self.enc4 = ConvBlock(bf * 2, bf * 4), ConvBlock(bf * 4, bf * 8)
        self.pool = nn.MaxPool2d(2, 2)
        self.bottleneck = ConvBlock(bf * 8, bf * 16)

    def forward(self, x):
        e1 = self.enc1(x)
        e2 = self.enc2(self.pool(e1))
        e3 = self.enc3(self.pool(e2))
        e4 = self.enc4(self.pool(e3))
        return self.bottleneck(self.pool(e4)), [e1, e2, e3, e4]


class Haldune(nn.Module):
    def __init__(self, num_classes, bf):
        super().__init__()
        self.up4, self.dec4 = nn.ConvTranspose2d(bf * 16, bf * 8, 2, 2), ConvBlock(bf * 16, bf * 8)
        self.up3, self.dec3 = nn.ConvTranspose2d(bf * 8, bf * 4, 2, 2), ConvBlock(bf * 8, bf * 4)
        self.up2, self.dec2 = nn.ConvTranspose2d(bf * 4, bf * 2, 2, 2), ConvBlock(bf * 4, bf * 2)
        self.up1, self.dec1 = nn.ConvTranspose2d(bf * 2, bf, 2, 2), ConvBlock(bf * 2, bf)
        self.final = nn.Conv2d(bf, num_classes, 1)

    @staticmethod
    def _match(x, target):
        if x.shape[2:] == target.shape[2:]:
            return x
        return F.interpolate(x, size=target.shape[2:], mode="bilinear", align_corners=False)

    def forward(self, b, skips):
        e1, e2, e3, e4 = skips
        d = self.dec4(torch.cat([self._match(self.up4(b), e4), e4], 1))
        d = self.dec3(torch.cat([self._match(self.up3(d), e3), e3], 1))
        d = self.dec2(torch.cat([self._match(self.up2(d), e2), e2], 1))
        d = self.dec1(torch.cat([self._match(self.up1(d), e1), e1], 1))
        return self.final(d)


class Marrowick(nn.Module):
    def __init__(self, num_bands, num_classes, num_filters=8, num_blocks=3, base_filters=32):
        super().__init__()
        self.ostravel = Ostravel()
        self.spectral_3d = Spectral3DStack(num_bands, num_filters, num_blocks)
        self.palvane = Palvane(self.spectral_3d.out_channels)
        self.encoder = Brisane(self.spectral_3d.out_channels, base_filters)
        self.decoder = Haldune(num_classes, base_filters)

    def forward(self, x):
        x = self.spectral_3d(self.ostravel(x.float()))
        return self.decoder(*self.encoder(self.palvane(x)))


# ---------------------------------------------------------------------------
# Data and loop.

def split_masks(labels, train_ratio, val_ratio, seed):
    rng = np.random.RandomState(seed)
    masks = [np.zeros_like(labels) for _ in range(3)]
    for c in range(1, labels.max() + 1):
        idx = np.argwhere(labels == c)
        rng.shuffle(idx)
        n_train, n_val = int(len(idx) * train_ratio), int(len(idx) * val_ratio)
        for mask, part in zip(masks, (idx[:n_train], idx[n_train:n_train + n_val], idx[n_train + n_val:])):
            mask[part[:, 0], part[:, 1]] = c
    return [torch.from_numpy(m).long().unsqueeze(0) for m in masks]


def miou(logits, mask, num_classes):
    pred, labelled = logits.argmax(1), mask > 0
    ious = []
    for c in range(1, num_classes):
        tp = ((pred == c) & (mask == c)).sum().item()
        fp = ((pred == c) & (mask != c) & labelled).sum().item()
        fn = ((pred != c) & (mask == c)).sum().item()
        if tp + fp + fn:
            ious.append(tp / (tp + fp + fn))
    return sum(ious) / len(ious) if ious else 0.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", required=True)
    parser.add_argument("--gt", required=True)
    parser.add_argument("--epochs", type=int, default=10)
    parser.add_argument("--out-dir", default="reference_out")
    parser.add_argument("--seed", type=int, default=42)
    args = parser.parse_args()
    start = time.time()
    torch.manual_seed(args.seed)
    np.random.seed(args.seed)

    cube = only_array(args.data).astype(np.float32)
    labels = only_array(args.gt).astype(np.int64)
    cube = (cube - cube.mean()) / (cube.std() + 1e-8)
    data = torch.from_numpy(np.ascontiguousarray(cube.transpose(2, 0, 1))).unsqueeze(0)
    num_classes = int(labels.max()) + 1
    train_mask, val_mask, test_mask = split_masks(labels, 0.2, 0.1, args.seed)

    model = Marrowick(data.shape[1], num_classes)
    criterion = nn.CrossEntropyLoss(ignore_index=0)
    optimizer = torch.optim.AdamW(model.parameters(), lr=1e-4, weight_decay=1e-4)
    scheduler = torch.optim.lr_scheduler.ReduceLROnPlateau(optimizer, patience=10, factor=0.5)
    os.makedirs(args.out_dir, exist_ok=True)
    best_path = os.path.join(args.out_dir, "best_model.pth")
    best = -1.0
    with open(os.path.join(args.out_dir, "training_log.csv"), "w") as log:
        for epoch in range(1, args.epochs + 1):
            model.train()
            optimizer.zero_grad()
            loss = criterion(model(data), train_mask)
            loss.backward()
            optimizer.step()
            scheduler.step(loss.item())
            val = ""
            if epoch % 10 == 0:
                model.eval()
                with torch.no_grad():
                    logits = model(data)
                    val_loss = criterion(logits, val_mask).item()
                    score = miou(logits, val_mask, num_classes)
                val = f",{val_loss},{score}"
                if score > best:
                    best = score
                    torch.save(model.state_dict(), best_path)
            log.write(f"{epoch},{loss.item()}{val}\n")
    if os.path.exists(best_path):
        model.load_state_dict(torch.load(best_path))
    model.eval()
    with torch.no_grad():
        test = miou(model(data), test_mask, num_classes)
    print(f"threads {torch.get_num_threads()}  test mIoU {test:.4f}  {time.time() - start:.2f} s")


if __name__ == "__main__":
    main()
