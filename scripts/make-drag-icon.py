# Writes the drag image held by the program (src/transfert/drag_icon_image.cpp):
# a 64 x 64 RGBA PNG of 1,532 bytes, an amber ">_" on a dark rounded square,
# padded to its size with a comment chunk.
import zlib, struct, sys
W=H=64
bg=(0x22,0x24,0x2b,255); amber=(0xf5,0xa6,0x23,255); clear=(0,0,0,0)
R=12
def inside_round(x,y):
    # rounded square, 1.5 px margin
    x0,y0,x1,y1=1.5,1.5,61.5,61.5
    if x<x0 or x>x1 or y<y0 or y>y1: return False
    cx=min(max(x,x0+R),x1-R); cy=min(max(y,y0+R),y1-R)
    return (x-cx)**2+(y-cy)**2<=R*R
def on_chevron(x,y):
    # ">" from (16,20) to (30,32) to (16,44), thickness ~5
    def seg(ax,ay,bx,by):
        vx,vy=bx-ax,by-ay; t=max(0,min(1,((x-ax)*vx+(y-ay)*vy)/(vx*vx+vy*vy)))
        dx,dy=x-(ax+t*vx),y-(ay+t*vy); return dx*dx+dy*dy<=6.5
    return seg(17,21,30,32) or seg(30,32,17,43)
def on_under(x,y): return 33.5<=x<=48.5 and 39.5<=y<=44.5
rows=b""
S=4
for y in range(H):
    row=b"\x00"
    for x in range(W):
        acc=[0,0,0,0]
        for sy in range(S):
            for sx in range(S):
                fx=x+(sx+0.5)/S-0.5; fy=y+(sy+0.5)/S-0.5
                if not inside_round(fx,fy): continue
                g=int(10*(1-fy/H))
                p=amber if (on_chevron(fx,fy) or on_under(fx,fy)) else (bg[0]+g,bg[1]+g,bg[2]+g,255)
                for i in range(3): acc[i]+=p[i]
                acc[3]+=1
        n=acc[3]
        p=(0,0,0,0) if n==0 else (acc[0]//n,acc[1]//n,acc[2]//n,255*n//(S*S))
        row+=bytes(p)
    rows+=row
def chunk(t,d): return struct.pack(">I",len(d))+t+d+struct.pack(">I",zlib.crc32(t+d)&0xffffffff)
ihdr=struct.pack(">IIBBBBB",W,H,8,6,0,0,0)
idat=zlib.compress(rows,9)
png=b"\x89PNG\r\n\x1a\n"+chunk(b"IHDR",ihdr)+chunk(b"IDAT",idat)+chunk(b"IEND",b"")
target=1532
pad=target-len(png)-12
print(len(png),pad,file=sys.stderr)
assert pad>=0
png=png[:-12]+chunk(b"tEXt",(b"Comment\x00"+b" "*(pad-8)) if pad>=8 else b"")+png[-12:]
assert len(png)==target,len(png)
open("glisser-icone.png","wb").write(png)
