#!/usr/bin/env python3
"""Generates the bitsliced Serpent S-box formulas used in volume/serpent.cpp.

Each S-box (and its inverse) is written in algebraic normal form: the products of input
bits it needs are computed once, XOR pairs shared between outputs are factored out, and
every formula is evaluated on all 16 inputs against the S-box table before it is printed.
Run: python3 crypto_gen_serpent_sboxes.py > sboxes.inc
"""
S = [
 [3,8,15,1,10,6,5,11,14,13,4,2,7,0,9,12],
 [15,12,2,7,9,0,5,10,1,11,14,8,6,13,3,4],
 [8,6,7,9,3,12,10,15,13,1,14,4,0,11,5,2],
 [0,15,11,8,12,9,6,3,13,1,2,4,10,7,5,14],
 [1,15,8,3,12,0,11,6,2,5,4,10,9,14,7,13],
 [15,5,2,11,4,10,9,12,0,3,14,8,13,6,7,1],
 [7,2,12,5,8,4,6,11,14,9,1,15,13,3,10,0],
 [1,13,15,0,14,8,2,11,7,4,12,10,9,3,5,6]]
for s in S: assert sorted(s)==list(range(16))
def inv(s):
    r=[0]*16
    for i,v in enumerate(s): r[v]=i
    return r
def anf(f):  # f: list of 16 bits -> set of monomials (bitmask of vars)
    a=list(f)
    for i in range(4):
        for x in range(16):
            if x>>i&1: a[x]^=a[x^(1<<i)]
    return {m for m in range(16) if a[m]}

import itertools
VARS=['a','b','c','d']  # a = bit0 word, d = bit3 word
def gen(s, name):
    outs=[anf([(s[x]>>o)&1 for x in range(16)]) for o in range(4)]
    lines=[]
    # monomial names
    mname={}
    for i in range(4): mname[1<<i]=VARS[i]
    need=set()
    for o in outs: need|={m for m in o if bin(m).count('1')>=2}
    # degree-2 first, then higher built from a degree-2 and a var
    for m in sorted(need, key=lambda m:(bin(m).count('1'),m)):
        bits=[i for i in range(4) if m>>i&1]
        if len(bits)==2:
            nm='m'+''.join(VARS[i] for i in bits); lines.append(f'const W {nm} = {VARS[bits[0]]} & {VARS[bits[1]]};'); mname[m]=nm
        else:
            # find existing sub-monomial
            sub=m & ~(1<<bits[-1]); 
            if sub not in mname:
                b2=[i for i in range(4) if sub>>i&1]
                nm2='m'+''.join(VARS[i] for i in b2); lines.append(f'const W {nm2} = {VARS[b2[0]]} & {VARS[b2[1]]};'); mname[sub]=nm2
            nm='m'+''.join(VARS[i] for i in bits); lines.append(f'const W {nm} = {mname[sub]} & {VARS[bits[-1]]};'); mname[m]=nm
    # terms per output (as names); constant 1 handled by NOT at end
    terms=[]; consts=[]
    for o in outs:
        consts.append(0 in o)
        terms.append(set(mname[m] for m in o if m))
    # greedy CSE of pairs
    t=0
    while True:
        cnt={}
        for ts in terms:
            for p in itertools.combinations(sorted(ts),2): cnt[p]=cnt.get(p,0)+1
        if not cnt: break
        p,c=max(cnt.items(), key=lambda kv:(kv[1],kv[0]))
        if c<2: break
        nm=f't{t}'; t+=1
        lines.append(f'const W {nm} = {p[0]} ^ {p[1]};')
        for ts in terms:
            if p[0] in ts and p[1] in ts: ts.discard(p[0]); ts.discard(p[1]); ts.add(nm)
    for o,ts in enumerate(terms):
        e=' ^ '.join(sorted(ts)) if ts else '0'
        if consts[o]: e=f'~({e})'
        lines.append(f'const W y{o} = {e};')
    lines.append('a = y0; b = y1; c = y2; d = y3;')
    ops=sum(l.count('&')+l.count('^')+l.count('~') for l in lines)
    # verify
    for x in range(16):
        env={VARS[i]:(x>>i)&1 for i in range(4)}
        for l in lines[:-1]:
            l2=l[len('const W '):-1]; k,v=l2.split(' = ')
            v=v.replace('~','1^')
            env[k]=eval(v,{},env)&1
        y=sum(env[f'y{o}']<<o for o in range(4))
        assert y==s[x],(name,x)
    body='\n'.join('  '+l for l in lines)
    return f'// {ops} operations\ntemplate <class W> inline void {name}(W& a, W& b, W& c, W& d) {{\n{body}\n}}\n'
out=[]
for i,s in enumerate(S): out.append(gen(s,f'SerpentS{i}'))
for i,s in enumerate(S): out.append(gen(inv(s),f'SerpentInvS{i}'))
print('\n'.join(out))
