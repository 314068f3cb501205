const s="/zrv.svg";export{s as _};
