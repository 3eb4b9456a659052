#!/bin/sh
# Builds (up) or removes (down) a small internet of a test's own, in named
# network namespaces ending in SUFFIX:
#   W  the WAN: a bridge with 198.51.100.1/24 (the servers), and the NATs'
#      and the stranger's WAN sides
#   NR the relay's NAT: WAN 198.51.100.2, LAN bridge 10.10.1.1/24
#   R  the relay: 10.10.1.2 behind NR
#   C  the camera: behind its own NAT NC (WAN 198.51.100.3, LAN 10.10.2.1,
#      camera 10.10.2.2), or with "same" behind NR as 10.10.1.3
#   X  a stranger on the WAN: 198.51.100.66
# Both NATs masquerade (with "random" in NC: a new port per destination)
# and forward from the WAN only what belongs to a connection from inside;
# what comes unasked is dropped before it leaves a mapping of its own.
# Their UDP conntrack time-out is TIMEOUT seconds.
# Usage: nat_lab.sh up SUFFIX own|same|random TIMEOUT  /  nat_lab.sh down SUFFIX
set -eu
action=$1 s=$2
W=brvW$s NR=brvNR$s NC=brvNC$s R=brvR$s C=brvC$s X=brvX$s

if [ "$action" = down ]; then
  for ns in $R $C $X $NR $NC $W; do ip netns del "$ns" 2>/dev/null || true; done
  exit 0
fi
kind=$3 timeout=$4

for ns in $W $NR $R $C $X; do ip netns add "$ns"; ip -n "$ns" link set lo up; done
[ "$kind" = same ] || { ip netns add $NC; ip -n $NC link set lo up; }

ip -n $W link add br0 type bridge
ip -n $W link set br0 up
ip -n $W addr add 198.51.100.1/24 dev br0

# wan NS IFNAME ADDRESS: a port of the WAN bridge into NS
wan() {
  ip link add "$2$s" type veth peer name "w$2$s"
  ip link set "$2$s" netns "$1"
  ip link set "w$2$s" netns $W
  ip -n $W link set "w$2$s" master br0 up
  ip -n "$1" link set "$2$s" name wan0
  ip -n "$1" addr add "$3/24" dev wan0
  ip -n "$1" link set wan0 up
}
# lan NAT HOST IFNAME ADDRESS GATEWAY: HOST on NAT's LAN bridge
lan() {
  ip link add "$3$s" type veth peer name "l$3$s"
  ip link set "$3$s" netns "$2"
  ip link set "l$3$s" netns "$1"
  ip -n "$1" link set "l$3$s" master lan0 up
  ip -n "$2" link set "$3$s" name eth0
  ip -n "$2" addr add "$4/24" dev eth0
  ip -n "$2" link set eth0 up
  ip -n "$2" route add default via "$5"
}
# nat NS SUBNET_ADDRESS MASQUERADE_OPTIONS
nat() {
  ip -n "$1" link add lan0 type bridge
  ip -n "$1" addr add "$2/24" dev lan0
  ip -n "$1" link set lan0 up
  ip netns exec "$1" sysctl -qw net.ipv4.ip_forward=1
  ip netns exec "$1" nft -f - <<NFT
table ip nat {
  chain postrouting { type nat hook postrouting priority 100; oifname "wan0" masquerade $3; }
}
table ip filter {
  chain input {
    type filter hook input priority 0; policy accept;
    iifname "wan0" ct state new drop
  }
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "lan0" accept
  }
}
NFT
  ip netns exec "$1" sysctl -qw net.netfilter.nf_conntrack_udp_timeout="$timeout"
  ip netns exec "$1" sysctl -qw net.netfilter.nf_conntrack_udp_timeout_stream="$timeout"
}

wan $NR nr 198.51.100.2
wan $X x 198.51.100.66
nat $NR 10.10.1.1 ""
lan $NR $R r 10.10.1.2 10.10.1.1
if [ "$kind" = same ]; then
  lan $NR $C c 10.10.1.3 10.10.1.1
else
  wan $NC nc 198.51.100.3
  if [ "$kind" = random ]; then nat $NC 10.10.2.1 random; else nat $NC 10.10.2.1 ""; fi
  lan $NC $C c 10.10.2.2 10.10.2.1
fi
