// A process tree and its memory, read from /proc, for the client benchmarks.
import fs from 'node:fs';

export function descendants(pid) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {}
  }
  const all = [pid];
  for (let i = 0; i < all.length; i++) all.push(...(children.get(all[i]) || []));
  return all;
}

// One field of the process's smaps_rollup, in KiB (0 when it has ended).
function rollupKiB(pid, field) {
  try {
    const m = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

export function pssKiB(pid) {
  return rollupKiB(pid, 'Pss');
}

// The pages only this process maps (USS): unlike PSS, it does not move when other processes that
// share its libraries come and go.
export function ussKiB(pid) {
  try {
    const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const kib = (name) => Number((rollup.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm')) || [, 0])[1]);
    return kib('Private_Clean') + kib('Private_Dirty');
  } catch {
    return 0;
  }
}

// The memory the process made itself (its heaps, Chromium's and V8's among them, and buffers): no
// page of a file is in it, so neither another process mapping the same libraries nor the kernel
// reading in more of a library's code moves it, as both move PSS and USS.
export function anonKiB(pid) {
  return rollupKiB(pid, 'Anonymous');
}

// The PSS of the process's [heap] mapping: the main malloc arena.
export function heapKiB(pid) {
  try {
    const smaps = fs.readFileSync(`/proc/${pid}/smaps`, 'utf8');
    const at = smaps.indexOf('[heap]');
    const m = at < 0 ? null : smaps.slice(at).match(/^Pss:\s+(\d+) kB/m);
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

// The memory of a set of processes counted once per physical page (from /proc/PID/pagemap, which
// gives page frame numbers to root only): a library's pages count in full whatever else maps them,
// so the figure does not move with the other programs on the machine, as PSS does.
export function distinctKiB(pids) {
  const frames = new Set();
  for (const pid of pids) {
    let smaps, fd;
    try {
      smaps = fs.readFileSync(`/proc/${pid}/smaps`, 'utf8');
      fd = fs.openSync(`/proc/${pid}/pagemap`, 'r');
    } catch {
      continue;
    }
    try {
      for (const m of smaps.matchAll(/^([0-9a-f]+)-([0-9a-f]+) [^\n]*\n(?:[A-Z][^\n]*\n)*?Rss:\s+(\d+) kB/gm)) {
        if (m[3] === '0') continue;
        const first = parseInt(m[1], 16) / 4096;
        const count = parseInt(m[2], 16) / 4096 - first;
        const buf = Buffer.alloc(count * 8);
        fs.readSync(fd, buf, 0, buf.length, first * 8);
        for (let i = 0; i < buf.length; i += 8) {
          const hi = buf.readUInt32LE(i + 4);
          if (hi & 0x80000000) frames.add((hi & 0x7fffff) * 2 ** 32 + buf.readUInt32LE(i));
        }
      }
    } finally {
      fs.closeSync(fd);
    }
  }
  return frames.size * 4;
}
